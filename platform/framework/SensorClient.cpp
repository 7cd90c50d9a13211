// The client side of the sensor stand-in, and the registry of its event callbacks.
#include <standin/SensorClient.h>
#include <standin/SensorMessages.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>

namespace standin {

namespace sensorwire {

struct EventSink {
    explicit EventSink(SensorClient::EventCallback call) : callback(std::move(call)) {}

    const SensorClient::EventCallback callback;
    std::mutex lock;
    std::condition_variable idle;
    std::vector<std::thread::id> callers;  // threads inside the callback now
    bool closed = false;
};

namespace {

struct Registry {
    std::mutex lock;
    std::unordered_map<IWDFFile*, std::shared_ptr<EventSink>> sinks;
};

Registry& registry() {
    static Registry sinks;
    return sinks;
}

}  // namespace

std::shared_ptr<EventSink> openEventSink(IWDFFile* file, SensorClient::EventCallback callback) {
    std::shared_ptr<EventSink> sink;
    std::shared_ptr<EventSink> replaced;
    try {
        sink = std::make_shared<EventSink>(std::move(callback));
        Registry& sinks = registry();
        std::lock_guard<std::mutex> hold(sinks.lock);
        std::shared_ptr<EventSink>& slot = sinks.sinks[file];
        replaced = std::exchange(slot, sink);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The last reference to a replaced sink may go here, and with it the client's
    // callback object: not under the registry's lock.
    replaced.reset();
    return sink;
}

void closeEventSink(IWDFFile* file, const std::shared_ptr<EventSink>& sink) {
    if (!sink) {
        return;
    }
    std::shared_ptr<EventSink> removed;
    {
        Registry& sinks = registry();
        std::lock_guard<std::mutex> hold(sinks.lock);
        const auto found = sinks.sinks.find(file);
        if (found != sinks.sinks.end() && found->second == sink) {
            removed = std::move(found->second);
            sinks.sinks.erase(found);
        }
    }
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> hold(sink->lock);
    sink->closed = true;
    sink->idle.wait(hold, [&] {
        return std::all_of(sink->callers.begin(), sink->callers.end(),
                           [self](std::thread::id caller) { return caller == self; });
    });
}

void deliverEvent(IWDFFile* file, const SensorEvent& event) {
    std::shared_ptr<EventSink> sink;
    {
        Registry& sinks = registry();
        std::lock_guard<std::mutex> hold(sinks.lock);
        const auto found = sinks.sinks.find(file);
        if (found == sinks.sinks.end()) {
            return;
        }
        sink = found->second;
    }
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> hold(sink->lock);
        if (sink->closed) {
            return;
        }
        try {
            sink->callers.push_back(self);
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    // An exception must not unwind into the poster, which is driver code.
    try {
        sink->callback(event);
    } catch (...) {
    }
    std::lock_guard<std::mutex> hold(sink->lock);
    sink->callers.erase(std::find(sink->callers.begin(), sink->callers.end(), self));
    sink->idle.notify_all();
}

}  // namespace sensorwire

using sensorwire::Command;
using torven::ComPtr;

struct SensorClient::Answer {
    ComPtr<IPortableDeviceValuesCollection> sensors;
    ComPtr<IPortableDeviceKeyCollection> keys;
    ComPtr<IPortableDeviceValues> values;
    std::vector<GUID> events;
};

SensorClient::SensorClient(Transport sender, IWDFFile* clientFile)
    : transport(std::move(sender)), file(clientFile) {}

SensorClient::~SensorClient() { setEventCallback(nullptr); }

HRESULT SensorClient::exchange(Command command, const std::wstring& sensorId,
                               IPortableDeviceKeyCollection* keys, IPortableDeviceValues* values,
                               Answer& answer) {
    answer = Answer{};
    if (!transport) {
        return E_UNEXPECTED;
    }
    if (sensorId.size() > sensorwire::maxSensorIdLength ||
        sensorId.find(L'\0') != std::wstring::npos) {
        return E_INVALIDARG;
    }
    sensorwire::Request request{};
    request.command = static_cast<ULONG>(command);
    std::copy(sensorId.begin(), sensorId.end(), request.sensorId);
    request.keys = keys;
    request.values = values;

    sensorwire::Reply reply{};
    size_t information = 0;
    const ULONG code = sensorwire::onlyReads(command) ? IOCTL_WPD_MESSAGE_READ_ACCESS
                                                      : IOCTL_WPD_MESSAGE_READWRITE_ACCESS;
    const HRESULT status = transport(file.get(), code, &request, sizeof request, &reply,
                                     sizeof reply, &information);
    if (FAILED(status)) {
        return status;
    }
    // A reply of any other length cannot be trusted to hold references.
    if (information != sizeof reply) {
        return E_UNEXPECTED;
    }
    answer.sensors.attach(reply.sensors);
    answer.keys.attach(reply.keys);
    answer.values.attach(reply.values);
    if (reply.events != nullptr) {
        try {
            answer.events.assign(reply.events, reply.events + reply.eventCount);
        } catch (const std::bad_alloc&) {
            CoTaskMemFree(reply.events);
            answer = Answer{};
            return E_OUTOFMEMORY;
        }
        CoTaskMemFree(reply.events);
    }
    if (FAILED(reply.result)) {
        answer = Answer{};
    }
    return reply.result;
}

namespace {

// A success without the answer would hand the caller a null it was promised a
// container for.
template <typename T>
HRESULT handOver(HRESULT result, ComPtr<T>& from, ComPtr<T>& to) {
    if (SUCCEEDED(result) && !from) {
        result = E_UNEXPECTED;
    }
    to = SUCCEEDED(result) ? std::move(from) : nullptr;
    return result;
}

}  // namespace

HRESULT SensorClient::connect(const std::wstring& sensorId) {
    Answer answer;
    return exchange(Command::connect, sensorId, nullptr, nullptr, answer);
}

HRESULT SensorClient::disconnect(const std::wstring& sensorId) {
    Answer answer;
    return exchange(Command::disconnect, sensorId, nullptr, nullptr, answer);
}

HRESULT SensorClient::subscribe(const std::wstring& sensorId) {
    Answer answer;
    return exchange(Command::subscribe, sensorId, nullptr, nullptr, answer);
}

HRESULT SensorClient::unsubscribe(const std::wstring& sensorId) {
    Answer answer;
    return exchange(Command::unsubscribe, sensorId, nullptr, nullptr, answer);
}

HRESULT SensorClient::supportedSensors(ComPtr<IPortableDeviceValuesCollection>& sensors) {
    Answer answer;
    const HRESULT result = exchange(Command::supportedSensors, std::wstring(), nullptr, nullptr,
                                    answer);
    return handOver(result, answer.sensors, sensors);
}

HRESULT SensorClient::supportedProperties(const std::wstring& sensorId,
                                          ComPtr<IPortableDeviceKeyCollection>& keys) {
    Answer answer;
    const HRESULT result = exchange(Command::supportedProperties, sensorId, nullptr, nullptr,
                                    answer);
    return handOver(result, answer.keys, keys);
}

HRESULT SensorClient::supportedDataFields(const std::wstring& sensorId,
                                          ComPtr<IPortableDeviceKeyCollection>& keys) {
    Answer answer;
    const HRESULT result = exchange(Command::supportedDataFields, sensorId, nullptr, nullptr,
                                    answer);
    return handOver(result, answer.keys, keys);
}

HRESULT SensorClient::supportedEvents(const std::wstring& sensorId, std::vector<GUID>& events) {
    Answer answer;
    const HRESULT result = exchange(Command::supportedEvents, sensorId, nullptr, nullptr, answer);
    events = SUCCEEDED(result) ? std::move(answer.events) : std::vector<GUID>();
    return result;
}

HRESULT SensorClient::getProperties(const std::wstring& sensorId,
                                    IPortableDeviceKeyCollection* keys,
                                    ComPtr<IPortableDeviceValues>& values) {
    Answer answer;
    const HRESULT result = exchange(Command::getProperties, sensorId, keys, nullptr, answer);
    return handOver(result, answer.values, values);
}

HRESULT SensorClient::getDataFields(const std::wstring& sensorId,
                                    IPortableDeviceKeyCollection* keys,
                                    ComPtr<IPortableDeviceValues>& values) {
    Answer answer;
    const HRESULT result = exchange(Command::getDataFields, sensorId, keys, nullptr, answer);
    return handOver(result, answer.values, values);
}

HRESULT SensorClient::setProperties(const std::wstring& sensorId, IPortableDeviceValues* values,
                                    ComPtr<IPortableDeviceValues>& results) {
    Answer answer;
    const HRESULT result = exchange(Command::setProperties, sensorId, nullptr, values, answer);
    return handOver(result, answer.values, results);
}

HRESULT SensorClient::setEventCallback(EventCallback callback) {
    std::shared_ptr<sensorwire::EventSink> fresh;
    HRESULT result = S_OK;
    if (callback) {
        fresh = sensorwire::openEventSink(file.get(), std::move(callback));
        if (!fresh) {
            result = E_OUTOFMEMORY;
        }
    }
    std::shared_ptr<sensorwire::EventSink> replaced;
    {
        std::lock_guard<std::mutex> hold(sinkLock);
        replaced = std::exchange(sink, fresh);
    }
    sensorwire::closeEventSink(file.get(), replaced);
    return result;
}

}  // namespace standin
