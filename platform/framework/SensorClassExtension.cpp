// The stand-in's sensor class extension: CLSID_SensorClassExtension.
//
// It turns each client message that reaches ProcessIoControl into the ISensorDriver
// call it stands for and completes the request, keeps per client file whether the
// client is connected and subscribed, and hands posted events to the subscribed
// clients' callbacks. One sensor per device: events go to every subscribed file,
// whatever sensor id it subscribed with.
//
// No lock is held across a call into the driver, a client's callback or a Release.
// Two connection changes of one file never reach the driver at once: the second
// waits for the first (its "turn"), so the two cannot both connect, and a cleanup
// sees what a connect still with the driver did.
#include <platform/PortableDevice.h>
#include <platform/PropVariant.h>
#include <platform/Sensors.h>
#include <platform/Umdf.h>
#include <standin/ClassRegistry.h>
#include <standin/Faults.h>
#include <standin/SensorMessages.h>

#include "FaultCounter.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using standin::SensorEvent;
using standin::sensorwire::Command;
using standin::sensorwire::Reply;
using standin::sensorwire::Request;
using torven::ComPtr;

constexpr HRESULT notReady = standin::sensorwire::notReady;
constexpr DWORD errorCanNotComplete = 1003;  // ERROR_CAN_NOT_COMPLETE

// Every event the platform forwards carries the time of its data.
bool hasTimestamp(IPortableDeviceValues* set) {
    PROPVARIANT time;
    PropVariantInit(&time);
    const bool present = SUCCEEDED(set->GetValue(SENSOR_DATA_TYPE_TIMESTAMP, &time)) &&
                         time.vt == VT_FILETIME;
    PropVariantClear(&time);
    return present;
}

struct Client {
    ComPtr<IWDFFile> file;
    bool connected = false;
    bool subscribed = false;
    bool changing = false;  // one of its connection changes is with the driver now
    // What the client used, for the calls a cleanup makes in its name.
    std::wstring connectedAs;
    std::wstring subscribedAs;
};

struct Delivery {
    ComPtr<IWDFFile> client;
    SensorEvent event;
};

// The readable or writable part of a request's buffer: no more than both the
// request's parameters and the memory object say.
void* bufferOf(IWDFMemory* memory, SIZE_T declared, size_t& available) {
    available = 0;
    if (memory == nullptr) {
        return nullptr;
    }
    SIZE_T size = 0;
    void* data = memory->GetDataBuffer(&size);
    if (data == nullptr) {
        return nullptr;
    }
    available = std::min<size_t>(size, declared);
    return data;
}

// The driver's answer container into the reply, or nothing with a failure.
template <typename T>
HRESULT settle(HRESULT result, ComPtr<T>& answer, T*& slot) {
    if (FAILED(result)) {
        return result;
    }
    if (!answer) {
        return E_UNEXPECTED;
    }
    slot = answer.detach();
    return result;
}

HRESULT copyValues(IPortableDeviceValues* from, ComPtr<IPortableDeviceValues>& to) {
    ComPtr<IPortableDeviceValues> copy;
    HRESULT result = CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IPortableDeviceValues, copy.putVoid());
    if (FAILED(result)) {
        return result;
    }
    DWORD count = 0;
    result = from->GetCount(&count);
    for (DWORD i = 0; SUCCEEDED(result) && i < count; ++i) {
        PROPERTYKEY key{};
        PROPVARIANT value;
        PropVariantInit(&value);
        result = from->GetAt(i, &key, &value);
        if (SUCCEEDED(result)) {
            result = copy->SetValue(key, &value);
        }
        PropVariantClear(&value);
    }
    if (SUCCEEDED(result)) {
        to = std::move(copy);
    }
    return result;
}

class SensorClassExtension final
    : public torven::ComObject<SensorClassExtension, ISensorClassExtension> {
public:
    SensorClassExtension() noexcept { standin::objectCreated(); }
    ~SensorClassExtension() override { standin::objectDestroyed(); }

    STDMETHODIMP Initialize(IUnknown* pWdfDeviceUnknown, IUnknown* pSensorDriverUnknown) override {
        if (pWdfDeviceUnknown == nullptr || pSensorDriverUnknown == nullptr) {
            return E_INVALIDARG;
        }
        if (standin::internal::strikes(standin::Fault::classExtensionInitialize)) {
            return E_OUTOFMEMORY;
        }
        ComPtr<ISensorDriver> sensor;
        const HRESULT asked =
            pSensorDriverUnknown->QueryInterface(IID_ISensorDriver, sensor.putVoid());
        if (FAILED(asked)) {
            return asked;
        }
        ComPtr<IUnknown> framework(pWdfDeviceUnknown);
        std::lock_guard<std::mutex> hold(lock);
        // A second Initialize keeps the first binding; sensor and framework, made
        // before hold, are released after it unlocks.
        if (driver) {
            return E_UNEXPECTED;
        }
        driver.swap(sensor);
        device.swap(framework);
        return S_OK;
    }

    STDMETHODIMP Uninitialize() override {
        ComPtr<ISensorDriver> sensor;
        ComPtr<IUnknown> framework;
        std::unordered_map<IWDFFile*, Client> forgotten;
        {
            std::lock_guard<std::mutex> hold(lock);
            driver.swap(sensor);
            device.swap(framework);
            clients.swap(forgotten);
            ++generation;
        }
        turns.notify_all();
        return S_OK;
    }

    STDMETHODIMP ProcessIoControl(IWDFIoRequest* pRequest) override {
        if (pRequest == nullptr) {
            return E_POINTER;
        }
        size_t written = 0;
        const HRESULT status = serve(pRequest, written);
        pRequest->CompleteWithInformation(status, written);
        // The request is completed, with its status; the caller must not complete it.
        return S_OK;
    }

    // As the platform answers a post: E_POINTER for a null argument,
    // ERROR_CAN_NOT_COMPLETE before Initialize, E_INVALIDARG for an empty collection or
    // for a set that names no event or carries no timestamp, and S_FALSE, delivering
    // nothing, while no client is subscribed.
    STDMETHODIMP PostEvent(LPWSTR pwszSensorID,
                           IPortableDeviceValuesCollection* pEventCollection) override {
        if (pwszSensorID == nullptr || pEventCollection == nullptr) {
            return E_POINTER;
        }
        std::vector<ComPtr<IWDFFile>> recipients;
        HRESULT result = subscribers(recipients);
        if (FAILED(result)) {
            return result;
        }
        // Every set must name its event and its time before any is delivered.
        DWORD count = 0;
        result = pEventCollection->GetCount(&count);
        if (FAILED(result)) {
            return result;
        }
        if (count == 0) {
            return E_INVALIDARG;
        }
        std::vector<std::pair<ComPtr<IPortableDeviceValues>, GUID>> events;
        try {
            for (DWORD i = 0; i < count; ++i) {
                ComPtr<IPortableDeviceValues> set;
                result = pEventCollection->GetAt(i, set.put());
                if (FAILED(result)) {
                    return result;
                }
                GUID eventId{};
                if (!set || FAILED(set->GetGuidValue(SENSOR_EVENT_PARAMETER_EVENT_ID, &eventId)) ||
                    !hasTimestamp(set.get())) {
                    return E_INVALIDARG;
                }
                events.emplace_back(std::move(set), eventId);
            }
            if (recipients.empty()) {
                return S_FALSE;
            }
            // Each client gets its own copy: the driver refills its set for the next
            // event, and a client may keep what it was handed.
            std::vector<Delivery> deliveries;
            for (const auto& [set, eventId] : events) {
                for (const ComPtr<IWDFFile>& recipient : recipients) {
                    Delivery delivery{recipient, SensorEvent{}};
                    const HRESULT copied = copyValues(set.get(), delivery.event.values);
                    if (FAILED(copied)) {
                        result = copied;
                        continue;
                    }
                    delivery.event.kind = IsEqualGUID(eventId, SENSOR_EVENT_DATA_UPDATED)
                                              ? SensorEvent::Kind::dataUpdated
                                              : SensorEvent::Kind::other;
                    delivery.event.sensorId = pwszSensorID;
                    delivery.event.eventId = eventId;
                    deliveries.push_back(std::move(delivery));
                }
            }
            deliver(std::move(deliveries));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return result;
    }

    STDMETHODIMP PostStateChange(LPWSTR pwszSensorID, SensorState state) override {
        if (pwszSensorID == nullptr) {
            return E_POINTER;
        }
        if (static_cast<int>(state) < SENSOR_STATE_MIN || static_cast<int>(state) > SENSOR_STATE_MAX) {
            return E_INVALIDARG;
        }
        std::vector<ComPtr<IWDFFile>> recipients;
        const HRESULT result = subscribers(recipients);
        if (FAILED(result)) {
            return result;
        }
        try {
            std::vector<Delivery> deliveries;
            for (const ComPtr<IWDFFile>& recipient : recipients) {
                Delivery delivery{recipient, SensorEvent{}};
                delivery.event.kind = SensorEvent::Kind::stateChanged;
                delivery.event.sensorId = pwszSensorID;
                delivery.event.eventId = SENSOR_EVENT_STATE_CHANGED;
                delivery.event.state = state;
                deliveries.push_back(std::move(delivery));
            }
            deliver(std::move(deliveries));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    STDMETHODIMP CleanupFile(IWDFFile* pWdfFile) override {
        if (pWdfFile == nullptr) {
            return E_INVALIDARG;
        }
        ComPtr<IWDFFile> forgotten;  // released after the lock is given back
        std::unique_lock<std::mutex> hold(lock);
        const HRESULT ready = awaitTurn(hold, pWdfFile);
        if (FAILED(ready)) {
            return ready;
        }
        const auto found = clients.find(pWdfFile);
        if (found == clients.end()) {
            return S_OK;
        }
        Client& client = found->second;
        const bool unsubscribe = client.subscribed;
        const bool disconnect = client.connected;
        // The record goes once the driver has been told, so its names can go now.
        std::wstring subscribedAs = std::move(client.subscribedAs);
        std::wstring connectedAs = std::move(client.connectedAs);
        client.changing = true;
        ComPtr<ISensorDriver> sensor = driver;
        const unsigned long long began = generation;
        hold.unlock();

        if (unsubscribe) {
            sensor->OnClientUnsubscribeFromEvents(pWdfFile, subscribedAs.data());
        }
        if (disconnect) {
            sensor->OnClientDisconnect(pWdfFile, connectedAs.data());
        }
        sensor = nullptr;

        hold.lock();
        if (generation == began) {
            const auto still = clients.find(pWdfFile);
            if (still != clients.end()) {
                forgotten = std::move(still->second.file);
                clients.erase(still);
            }
        }
        hold.unlock();
        turns.notify_all();
        return S_OK;
    }

private:
    // The completion status of a request; the reply goes into its output buffer and
    // written says how much of it was written.
    HRESULT serve(IWDFIoRequest* request, size_t& written) {
        ULONG code = 0;
        SIZE_T inSize = 0;
        SIZE_T outSize = 0;
        request->GetDeviceIoControlParameters(&code, &inSize, &outSize);
        if (code != IOCTL_WPD_MESSAGE_READWRITE_ACCESS && code != IOCTL_WPD_MESSAGE_READ_ACCESS) {
            return standin::sensorwire::unsupportedCode;
        }

        ComPtr<IWDFMemory> input;
        request->GetInputMemory(input.put());
        size_t inAvailable = 0;
        const void* inBuffer = bufferOf(input.get(), inSize, inAvailable);
        if (inAvailable < sizeof(Request)) {
            return E_INVALIDARG;
        }
        Request message;
        std::memcpy(&message, inBuffer, sizeof message);
        if (message.command < standin::sensorwire::firstCommand ||
            message.command > standin::sensorwire::lastCommand) {
            return E_INVALIDARG;
        }
        const WCHAR* const idBegin = std::begin(message.sensorId);
        const WCHAR* const idEnd = std::end(message.sensorId);
        if (std::find(idBegin, idEnd, L'\0') == idEnd) {
            return E_INVALIDARG;
        }
        const Command command = static_cast<Command>(message.command);
        if (code == IOCTL_WPD_MESSAGE_READ_ACCESS && !standin::sensorwire::onlyReads(command)) {
            return E_ACCESSDENIED;
        }

        ComPtr<IWDFMemory> output;
        request->GetOutputMemory(output.put());
        size_t outAvailable = 0;
        void* outBuffer = bufferOf(output.get(), outSize, outAvailable);
        if (outAvailable < sizeof(Reply)) {
            return standin::sensorwire::replyDoesNotFit;
        }

        ComPtr<IWDFFile> file;
        request->GetFileObject(file.put());
        if (!file) {
            return E_INVALIDARG;
        }

        Reply reply{};
        const HRESULT status = answer(command, file.get(), message, reply);
        if (FAILED(status)) {
            return status;
        }
        std::memcpy(outBuffer, &reply, sizeof reply);
        written = sizeof reply;
        return S_OK;
    }

    // Fills the reply; the result is the completion status.
    HRESULT answer(Command command, IWDFFile* file, Request& message, Reply& reply) {
        switch (command) {
            case Command::connect:
            case Command::disconnect:
            case Command::subscribe:
            case Command::unsubscribe:
                return changeConnection(command, file, message.sensorId, reply);
            default:
                break;
        }
        ComPtr<ISensorDriver> sensor;
        {
            std::lock_guard<std::mutex> hold(lock);
            sensor = driver;
        }
        if (!sensor) {
            return notReady;
        }
        LPWSTR id = message.sensorId;
        switch (command) {
            case Command::supportedSensors: {
                ComPtr<IPortableDeviceValuesCollection> sensors;
                reply.result = settle(sensor->OnGetSupportedSensorObjects(sensors.put()), sensors,
                                      reply.sensors);
                break;
            }
            case Command::supportedProperties: {
                ComPtr<IPortableDeviceKeyCollection> keys;
                reply.result =
                    settle(sensor->OnGetSupportedProperties(id, keys.put()), keys, reply.keys);
                break;
            }
            case Command::supportedDataFields: {
                ComPtr<IPortableDeviceKeyCollection> keys;
                reply.result =
                    settle(sensor->OnGetSupportedDataFields(id, keys.put()), keys, reply.keys);
                break;
            }
            case Command::supportedEvents: {
                GUID* events = nullptr;
                ULONG count = 0;
                HRESULT result = sensor->OnGetSupportedEvents(id, &events, &count);
                if (SUCCEEDED(result) && count != 0 && events == nullptr) {
                    result = E_UNEXPECTED;
                }
                if (FAILED(result)) {
                    CoTaskMemFree(events);
                } else {
                    reply.events = events;
                    reply.eventCount = count;
                }
                reply.result = result;
                break;
            }
            case Command::getProperties: {
                ComPtr<IPortableDeviceValues> values;
                reply.result = settle(sensor->OnGetProperties(file, id, message.keys, values.put()),
                                      values, reply.values);
                break;
            }
            case Command::getDataFields: {
                ComPtr<IPortableDeviceValues> values;
                reply.result = settle(sensor->OnGetDataFields(file, id, message.keys, values.put()),
                                      values, reply.values);
                break;
            }
            case Command::setProperties: {
                ComPtr<IPortableDeviceValues> results;
                reply.result =
                    settle(sensor->OnSetProperties(file, id, message.values, results.put()),
                           results, reply.values);
                break;
            }
            default:
                reply.result = E_UNEXPECTED;
                break;
        }
        return S_OK;
    }

    // Waits, with the lock held by hold, until no connection change of file is with
    // the driver. notReady when the class extension is not initialised.
    HRESULT awaitTurn(std::unique_lock<std::mutex>& hold, IWDFFile* file) {
        for (;;) {
            if (!driver) {
                return notReady;
            }
            const auto found = clients.find(file);
            if (found == clients.end() || !found->second.changing) {
                return S_OK;
            }
            turns.wait(hold);
        }
    }

    HRESULT changeConnection(Command command, IWDFFile* file, LPWSTR id, Reply& reply) {
        ComPtr<IWDFFile> forgotten;  // released after the lock is given back
        std::unique_lock<std::mutex> hold(lock);
        const HRESULT ready = awaitTurn(hold, file);
        if (FAILED(ready)) {
            return ready;
        }
        Client* client = nullptr;
        try {
            client = &clients[file];
        } catch (const std::bad_alloc&) {
            reply.result = E_OUTOFMEMORY;
            return S_OK;
        }
        if (!client->file) {
            client->file = ComPtr<IWDFFile>(file);
        }

        // What this command asks of the driver.
        bool unsubscribe = false;
        bool disconnect = false;
        switch (command) {
            case Command::connect:
                reply.result = client->connected ? S_FALSE : S_OK;
                break;
            case Command::subscribe:
                reply.result = !client->connected ? E_UNEXPECTED
                               : client->subscribed ? S_FALSE
                                                    : S_OK;
                break;
            case Command::unsubscribe:
                reply.result = client->subscribed ? S_OK : E_UNEXPECTED;
                unsubscribe = true;
                break;
            default:
                reply.result = client->connected ? S_OK : E_UNEXPECTED;
                unsubscribe = client->subscribed;
                disconnect = true;
                break;
        }
        if (reply.result != S_OK) {
            forgetIfIdle(file, forgotten);
            return S_OK;
        }
        std::wstring subscribedAs;
        try {
            subscribedAs = client->subscribedAs;
        } catch (const std::bad_alloc&) {
            reply.result = E_OUTOFMEMORY;
            forgetIfIdle(file, forgotten);
            return S_OK;
        }
        client->changing = true;
        ComPtr<ISensorDriver> sensor = driver;
        const unsigned long long began = generation;
        hold.unlock();

        HRESULT unsubscribed = E_UNEXPECTED;
        HRESULT result = S_OK;
        if (unsubscribe) {
            unsubscribed = sensor->OnClientUnsubscribeFromEvents(
                file, command == Command::unsubscribe ? id : subscribedAs.data());
            result = unsubscribed;
        }
        if (disconnect) {
            result = sensor->OnClientDisconnect(file, id);
        } else if (command == Command::connect) {
            result = sensor->OnClientConnect(file, id);
        } else if (command == Command::subscribe) {
            result = sensor->OnClientSubscribeToEvents(file, id);
        }
        sensor = nullptr;

        hold.lock();
        if (generation == began) {
            const auto still = clients.find(file);
            if (still != clients.end()) {
                Client& changed = still->second;
                changed.changing = false;
                if (SUCCEEDED(unsubscribed)) {
                    changed.subscribed = false;
                }
                if (SUCCEEDED(result)) {
                    try {
                        if (command == Command::connect) {
                            changed.connectedAs = id;
                            changed.connected = true;
                        } else if (command == Command::subscribe) {
                            changed.subscribedAs = id;
                            changed.subscribed = true;
                        } else if (command == Command::disconnect) {
                            changed.connected = false;
                        }
                    } catch (const std::bad_alloc&) {
                        // Not recorded, so a cleanup will not undo it; the driver's
                        // count stays one too high, which only a restart mends.
                        result = E_OUTOFMEMORY;
                    }
                }
                forgetIfIdle(file, forgotten);
            }
        }
        hold.unlock();
        turns.notify_all();
        reply.result = result;
        return S_OK;
    }

    // With the lock held: a file neither connected nor subscribed needs no record.
    void forgetIfIdle(IWDFFile* file, ComPtr<IWDFFile>& forgotten) {
        const auto found = clients.find(file);
        if (found != clients.end() && !found->second.changing && !found->second.connected &&
            !found->second.subscribed) {
            forgotten = std::move(found->second.file);
            clients.erase(found);
        }
    }

    // The clients to post to; ERROR_CAN_NOT_COMPLETE before Initialize or after
    // Uninitialize, as the platform answers a post then.
    HRESULT subscribers(std::vector<ComPtr<IWDFFile>>& recipients) {
        std::lock_guard<std::mutex> hold(lock);
        if (!driver) {
            return HRESULT_FROM_WIN32(errorCanNotComplete);
        }
        try {
            for (const auto& [file, client] : clients) {
                if (client.connected && client.subscribed) {
                    recipients.push_back(client.file);
                }
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // Queues the deliveries, and delivers the queue unless another thread is doing
    // so; that thread then delivers these too, after what it has. So each client's
    // events arrive one at a time, in the order the posts queued them, and a post
    // made from inside a callback does not wait for itself.
    void deliver(std::vector<Delivery> deliveries) {
        std::unique_lock<std::mutex> hold(lock);
        for (Delivery& delivery : deliveries) {
            pending.push_back(std::move(delivery));
        }
        if (delivering) {
            return;
        }
        delivering = true;
        for (;;) {
            Delivery next;
            if (pending.empty()) {
                delivering = false;
                break;
            }
            next = std::move(pending.front());
            pending.pop_front();
            const auto found = clients.find(next.client.get());
            const bool subscribed = found != clients.end() && found->second.connected &&
                                    found->second.subscribed;
            hold.unlock();
            if (subscribed) {
                standin::sensorwire::deliverEvent(next.client.get(), next.event);
            }
            next = Delivery{};
            hold.lock();
        }
    }

    std::mutex lock;
    std::condition_variable turns;  // a connection change finished, or Uninitialize ran
    ComPtr<IUnknown> device;
    ComPtr<ISensorDriver> driver;
    std::unordered_map<IWDFFile*, Client> clients;
    unsigned long long generation = 0;  // counts Uninitialize calls
    std::deque<Delivery> pending;
    bool delivering = false;
};

HRESULT createSensorClassExtension(REFIID riid, void** object) {
    ComPtr<SensorClassExtension> made(torven::newComObject<SensorClassExtension>());
    if (!made) {
        return E_OUTOFMEMORY;
    }
    return made->QueryInterface(riid, object);
}

struct Registration {
    Registration() {
        standin::registerClass(CLSID_SensorClassExtension, createSensorClassExtension);
    }
} registration;

}  // namespace
