// Two applications' view of a hosted sensor driver (fakesensor/): each a sensor client
// whose requests go through the framework host's default queue to the driver, which
// hands them to the sensor class extension, which asks the driver's sensor; the
// driver's posts coming back to the subscribed client; and a client's cleanup
// undoing, through the class extension, what the client left undone.
#include "ComTestSupport.h"
#include "fakesensor/FakeSensorControl.h"

#include <platform/PortableDevice.h>
#include <platform/Sensors.h>
#include <platform/Umdf.h>
#include <standin/FrameworkHost.h>
#include <standin/SensorClient.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using standin::FrameworkHost;
using standin::SensorClient;
using standin::SensorEvent;
using torven::ComPtr;

const std::string modulePath = TORVEN_FAKE_SENSOR_DRIVER;
const std::wstring sensorId = fakesensor::sensorId;

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string narrow(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

// Whether the system still has the module mapped, whatever the loader's own count says.
bool moduleIsMapped() {
    void* const handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

SensorClient::Transport transportTo(FrameworkHost& host) {
    return [&host](IWDFFile* file, ULONG code, const void* in, size_t inSize, void* out,
                   size_t outSize, size_t* information) {
        return host.deviceIoControl(file, code, in, inSize, out, outSize, information);
    };
}

// The client files by the names the test gives them.
using Names = std::map<const void*, std::string>;

// The module's record as "OnClientConnect(FakeSensor) by A".
std::vector<std::string> described(const std::vector<fakesensor::Call>& calls,
                                   const Names& names) {
    std::vector<std::string> out;
    for (const fakesensor::Call& call : calls) {
        std::string entry = call.operation;
        if (!call.sensorId.empty()) {
            entry += "(" + narrow(call.sensorId) + ")";
        }
        if (call.file != nullptr) {
            const auto found = names.find(call.file);
            entry += " by " + (found != names.end() ? found->second : std::string("another file"));
        }
        out.push_back(entry);
    }
    return out;
}

std::string clientsNow() {
    const fakesensor::Clients now = fakesensor::clients();
    return std::to_string(now.connected) + " connected, " + std::to_string(now.subscribed) +
           " subscribed";
}

std::vector<PROPERTYKEY> keysIn(IPortableDeviceKeyCollection* keys) {
    std::vector<PROPERTYKEY> out;
    DWORD count = 0;
    EXPECT_EQ(keys->GetCount(&count), S_OK);
    for (DWORD i = 0; i < count; ++i) {
        PROPERTYKEY key{};
        EXPECT_EQ(keys->GetAt(i, &key), S_OK);
        out.push_back(key);
    }
    return out;
}

// NaN, which equals nothing, when the value is missing or not a VT_R8.
double fieldOf(IPortableDeviceValues* values, REFPROPERTYKEY key) {
    PROPVARIANT value;
    PropVariantInit(&value);
    const double read = SUCCEEDED(values->GetValue(key, &value)) && value.vt == VT_R8
                            ? value.dblVal
                            : std::nan("");
    PropVariantClear(&value);
    return read;
}

std::wstring stringOf(IPortableDeviceValues* values, REFPROPERTYKEY key) {
    LPWSTR text = nullptr;
    if (FAILED(values->GetStringValue(key, &text))) {
        return L"(none)";
    }
    const std::wstring copy = text;
    CoTaskMemFree(text);
    return copy;
}

struct Received {
    SensorEvent event;  // the client's own copy, kept
    std::thread::id thread;
};

// A client's events as its callback hears them.
class Inbox {
public:
    SensorClient::EventCallback callback() {
        return [this](const SensorEvent& event) {
            {
                std::lock_guard<std::mutex> hold(lock);
                received.push_back(Received{event, std::this_thread::get_id()});
            }
            arrived.notify_all();
        };
    }

    // False when they have not arrived after far longer than a delivery takes.
    bool awaitCount(size_t count) {
        std::unique_lock<std::mutex> hold(lock);
        return arrived.wait_for(hold, std::chrono::seconds(5),
                                [&] { return received.size() >= count; });
    }

    std::vector<Received> events() const {
        std::lock_guard<std::mutex> hold(lock);
        return received;
    }
    size_t count() const {
        std::lock_guard<std::mutex> hold(lock);
        return received.size();
    }

private:
    mutable std::mutex lock;
    std::condition_variable arrived;
    std::vector<Received> received;
};

struct Posted {
    HRESULT result;
    std::thread::id thread;
};

class SensorEndToEnd : public comtest::InApartment {
protected:
    void SetUp() override {
        comtest::InApartment::SetUp();
        handlesAtStart = standin::outstanding().handles;
        fakesensor::reset();
        char pattern[] = "/tmp/torven-sensor-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        EXPECT_FALSE(moduleIsMapped()) << "the fake sensor driver is still loaded";
        // LeakChecked does not compare handles.
        EXPECT_EQ(standin::outstanding().handles, handlesAtStart) << "a handle was not closed";
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        fakesensor::reset();
        comtest::InApartment::TearDown();
    }

    standin::FrameworkHostOptions options() const {
        standin::FrameworkHostOptions made;
        made.instanceId = L"ROOT\\SENSOR\\0000";
        made.propertyStoreFolder = wide(folder + "/stores");
        made.queueThreads = 4;
        return made;
    }

    // Started and with its hardware prepared; null, with a failure, otherwise.
    std::unique_ptr<FrameworkHost> startPrepared(const standin::FrameworkHostOptions& with) {
        std::unique_ptr<FrameworkHost> host;
        EXPECT_EQ(FrameworkHost::start(wide(modulePath), fakesensor::driverClass, with, host),
                  S_OK);
        if (host && host->prepareHardware() != S_OK) {
            ADD_FAILURE() << "the hardware was not prepared";
            host.reset();
        }
        fakesensor::takeCalls();
        return host;
    }
    std::unique_ptr<FrameworkHost> startPrepared() { return startPrepared(options()); }

    standin::FrameworkHostOptions withOneQueueThread() const {
        standin::FrameworkHostOptions one = options();
        one.queueThreads = 1;
        return one;
    }

    ComPtr<IPortableDeviceKeyCollection> keyList(std::initializer_list<PROPERTYKEY> keys) {
        ComPtr<IPortableDeviceKeyCollection> list =
            create<IPortableDeviceKeyCollection>(CLSID_PortableDeviceKeyCollection);
        for (const PROPERTYKEY& key : keys) {
            EXPECT_EQ(list->Add(key), S_OK);
        }
        return list;
    }

    long handlesAtStart = 0;
    std::string folder;
};

TEST_F(SensorEndToEnd, TwoClientsReachTheHostedSensorAndHearWhatItPosts) {
    const standin::Outstanding atStart = standin::outstanding();
    const std::thread::id testThread = std::this_thread::get_id();
    const double latitude = 47.376887;
    const double longitude = 8.541694;

    std::unique_ptr<FrameworkHost> host;
    ASSERT_EQ(FrameworkHost::start(wide(modulePath), fakesensor::driverClass, options(), host),
              S_OK);
    ASSERT_EQ(host->prepareHardware(), S_OK);
    EXPECT_EQ(described(fakesensor::takeCalls(), {}),
              std::vector<std::string>{"OnPrepareHardware"});
    {
        ComPtr<IWDFFile> fileA;
        ComPtr<IWDFFile> fileB;
        ASSERT_EQ(host->createFile(fileA), S_OK);
        ASSERT_EQ(host->createFile(fileB), S_OK);
        const Names names{{fileA.get(), "A"}, {fileB.get(), "B"}};
        // Before the clients, so that no callback outlives its inbox.
        Inbox inboxA;
        Inbox inboxB;
        SensorClient a(transportTo(*host), fileA.get());
        SensorClient b(transportTo(*host), fileB.get());
        ASSERT_EQ(a.setEventCallback(inboxA.callback()), S_OK);
        ASSERT_EQ(b.setEventCallback(inboxB.callback()), S_OK);

        {
            SCOPED_TRACE("what the sensor supports");
            ComPtr<IPortableDeviceValuesCollection> sensors;
            ASSERT_EQ(a.supportedSensors(sensors), S_OK);
            DWORD count = 0;
            ASSERT_EQ(sensors->GetCount(&count), S_OK);
            ASSERT_EQ(count, 1u);
            ComPtr<IPortableDeviceValues> sensor;
            ASSERT_EQ(sensors->GetAt(0, sensor.put()), S_OK);
            EXPECT_EQ(stringOf(sensor.get(), WPD_OBJECT_ID), sensorId);
            EXPECT_EQ(stringOf(sensor.get(), SENSOR_PROPERTY_FRIENDLY_NAME),
                      fakesensor::friendlyName);

            ComPtr<IPortableDeviceKeyCollection> keys;
            ASSERT_EQ(a.supportedProperties(sensorId, keys), S_OK);
            EXPECT_EQ(keysIn(keys.get()),
                      (std::vector<PROPERTYKEY>{SENSOR_PROPERTY_TYPE,
                                                SENSOR_PROPERTY_FRIENDLY_NAME}));
            ASSERT_EQ(b.supportedDataFields(sensorId, keys), S_OK);
            EXPECT_EQ(keysIn(keys.get()),
                      (std::vector<PROPERTYKEY>{SENSOR_DATA_TYPE_LATITUDE_DEGREES,
                                                SENSOR_DATA_TYPE_LONGITUDE_DEGREES}));
            std::vector<GUID> events;
            ASSERT_EQ(b.supportedEvents(sensorId, events), S_OK);
            EXPECT_EQ(events,
                      (std::vector<GUID>{SENSOR_EVENT_DATA_UPDATED, SENSOR_EVENT_STATE_CHANGED}));

            const std::vector<fakesensor::Call> calls = fakesensor::takeCalls();
            EXPECT_EQ(described(calls, names),
                      (std::vector<std::string>{
                          "OnGetSupportedSensorObjects", "OnGetSupportedProperties(FakeSensor)",
                          "OnGetSupportedDataFields(FakeSensor)",
                          "OnGetSupportedEvents(FakeSensor)"}));
            for (const fakesensor::Call& call : calls) {
                EXPECT_NE(call.thread, testThread)
                    << call.operation << " ran on the thread that sent the request";
            }
        }

        {
            SCOPED_TRACE("A connects and subscribes while B connects");
            std::future<HRESULT> byA = std::async(std::launch::async, [&a] {
                const HRESULT connected = a.connect(sensorId);
                return FAILED(connected) ? connected : a.subscribe(sensorId);
            });
            std::future<HRESULT> byB =
                std::async(std::launch::async, [&b] { return b.connect(sensorId); });
            EXPECT_EQ(byA.get(), S_OK);
            EXPECT_EQ(byB.get(), S_OK);
            EXPECT_EQ(clientsNow(), "2 connected, 1 subscribed");
            // A's two in their order; B's anywhere among them.
            std::vector<std::string> seen = described(fakesensor::takeCalls(), names);
            const auto connectOfB =
                std::find(seen.begin(), seen.end(), "OnClientConnect(FakeSensor) by B");
            ASSERT_NE(connectOfB, seen.end()) << "B's connect never reached the sensor";
            seen.erase(connectOfB);
            EXPECT_EQ(seen,
                      (std::vector<std::string>{"OnClientConnect(FakeSensor) by A",
                                                "OnClientSubscribeToEvents(FakeSensor) by A"}));
        }

        {
            SCOPED_TRACE("a reading reaches the subscriber, and only it");
            // From a thread of its own, as a driver posts from the thread that reads
            // its device.
            std::future<Posted> posting = std::async(std::launch::async, [=] {
                return Posted{fakesensor::post(latitude, longitude), std::this_thread::get_id()};
            });
            EXPECT_TRUE(inboxA.awaitCount(1)) << "the reading never reached A";
            const Posted posted = posting.get();
            EXPECT_EQ(posted.result, S_OK);
            const std::vector<Received> received = inboxA.events();
            ASSERT_EQ(received.size(), 1u);
            const SensorEvent& event = received[0].event;
            EXPECT_EQ(event.kind, SensorEvent::Kind::dataUpdated);
            EXPECT_EQ(event.eventId, SENSOR_EVENT_DATA_UPDATED);
            EXPECT_EQ(event.sensorId, sensorId);
            EXPECT_EQ(received[0].thread, posted.thread) << "not delivered on the posting thread";
            ASSERT_TRUE(event.values);
            EXPECT_EQ(fieldOf(event.values.get(), SENSOR_DATA_TYPE_LATITUDE_DEGREES), latitude);
            EXPECT_EQ(fieldOf(event.values.get(), SENSOR_DATA_TYPE_LONGITUDE_DEGREES), longitude);
            GUID named{};
            EXPECT_EQ(event.values->GetGuidValue(SENSOR_EVENT_PARAMETER_EVENT_ID, &named), S_OK);
            EXPECT_EQ(named, SENSOR_EVENT_DATA_UPDATED);
            // The post has returned, so any delivery to B would have happened by now.
            EXPECT_EQ(inboxB.count(), 0u) << "B is connected but never subscribed";
        }

        {
            SCOPED_TRACE("a state change reaches the subscriber, and only it");
            std::future<HRESULT> posting = std::async(
                std::launch::async, [] { return fakesensor::postState(SENSOR_STATE_NO_DATA); });
            EXPECT_TRUE(inboxA.awaitCount(2)) << "the state change never reached A";
            EXPECT_EQ(posting.get(), S_OK);
            const std::vector<Received> received = inboxA.events();
            ASSERT_EQ(received.size(), 2u);
            const SensorEvent& event = received[1].event;
            EXPECT_EQ(event.kind, SensorEvent::Kind::stateChanged);
            EXPECT_EQ(event.eventId, SENSOR_EVENT_STATE_CHANGED);
            EXPECT_EQ(event.state, SENSOR_STATE_NO_DATA);
            EXPECT_FALSE(event.values);
            EXPECT_EQ(inboxB.count(), 0u);
        }

        {
            SCOPED_TRACE("the reading posted is the one read back");
            ComPtr<IPortableDeviceValues> values;
            ASSERT_EQ(b.getDataFields(sensorId,
                                      keyList({SENSOR_DATA_TYPE_LATITUDE_DEGREES,
                                               SENSOR_DATA_TYPE_LONGITUDE_DEGREES})
                                          .get(),
                                      values),
                      S_OK);
            EXPECT_EQ(fieldOf(values.get(), SENSOR_DATA_TYPE_LATITUDE_DEGREES), latitude);
            EXPECT_EQ(fieldOf(values.get(), SENSOR_DATA_TYPE_LONGITUDE_DEGREES), longitude);
            EXPECT_EQ(described(fakesensor::takeCalls(), names),
                      std::vector<std::string>{"OnGetDataFields(FakeSensor) by B"});
        }

        {
            SCOPED_TRACE("a write is refused as the sensor answers it");
            const ComPtr<IPortableDeviceValues> toWrite =
                create<IPortableDeviceValues>(CLSID_PortableDeviceValues);
            ASSERT_EQ(toWrite->SetStringValue(SENSOR_PROPERTY_FRIENDLY_NAME, L"Renamed"), S_OK);
            ComPtr<IPortableDeviceValues> results;
            EXPECT_EQ(a.setProperties(sensorId, toWrite.get(), results), S_FALSE);
            ASSERT_TRUE(results);
            HRESULT refused = S_OK;
            EXPECT_EQ(results->GetErrorValue(SENSOR_PROPERTY_FRIENDLY_NAME, &refused), S_OK);
            EXPECT_EQ(refused, E_ACCESSDENIED);
            ComPtr<IPortableDeviceValues> now;
            ASSERT_EQ(
                a.getProperties(sensorId, keyList({SENSOR_PROPERTY_FRIENDLY_NAME}).get(), now),
                S_OK);
            EXPECT_EQ(stringOf(now.get(), SENSOR_PROPERTY_FRIENDLY_NAME), fakesensor::friendlyName);
            EXPECT_EQ(described(fakesensor::takeCalls(), names),
                      (std::vector<std::string>{"OnSetProperties(FakeSensor) by A",
                                                "OnGetProperties(FakeSensor) by A"}));
        }

        {
            SCOPED_TRACE("A's cleanup ends what A left connected and subscribed");
            host->cleanupFile(fileA.get());
            EXPECT_EQ(described(fakesensor::takeCalls(), names),
                      (std::vector<std::string>{"OnCleanupFile by A",
                                                "OnClientUnsubscribeFromEvents(FakeSensor) by A",
                                                "OnClientDisconnect(FakeSensor) by A"}));
            EXPECT_EQ(clientsNow(), "1 connected, 0 subscribed");
            // No client is subscribed: the platform says so and delivers nothing.
            EXPECT_EQ(fakesensor::post(latitude + 1, longitude + 1), S_FALSE);
            EXPECT_EQ(fakesensor::postState(SENSOR_STATE_READY), S_OK);
            EXPECT_EQ(inboxA.count(), 2u) << "A heard of a post after its cleanup";
            EXPECT_EQ(inboxB.count(), 0u);
            host->closeFile(fileA);
            EXPECT_EQ(described(fakesensor::takeCalls(), names), std::vector<std::string>{})
                << "closing the cleaned-up file reached the driver";
        }

        {
            SCOPED_TRACE("a control code the driver does not know");
            const char input[] = "?";
            char output[8] = {};
            size_t information = 99;
            EXPECT_EQ(host->deviceIoControl(fileB.get(), 0x222000, input, sizeof input, output,
                                            sizeof output, &information),
                      HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
            EXPECT_EQ(information, 0u);
            // The driver's own answer, not the class extension's, which is the same.
            EXPECT_EQ(described(fakesensor::takeCalls(), names),
                      std::vector<std::string>{"refused control code 0x222000 by B"});
        }

        {
            SCOPED_TRACE("B disconnects itself, and its cleanup finds nothing left");
            EXPECT_EQ(b.disconnect(sensorId), S_OK);
            host->cleanupFile(fileB.get());
            host->closeFile(fileB);
            EXPECT_EQ(described(fakesensor::takeCalls(), names),
                      (std::vector<std::string>{"OnClientDisconnect(FakeSensor) by B",
                                                "OnCleanupFile by B"}));
            EXPECT_EQ(clientsNow(), "0 connected, 0 subscribed");
        }
    }

    {
        SCOPED_TRACE("the hardware is released and the module unloads");
        EXPECT_EQ(host->releaseHardware(), S_OK);
        EXPECT_EQ(described(fakesensor::takeCalls(), {}),
                  std::vector<std::string>{"OnReleaseHardware"});
        EXPECT_EQ(host->stop(), S_OK) << "DllCanUnloadNow answered that an object of it is held";
        EXPECT_FALSE(moduleIsMapped());
        EXPECT_EQ(fakesensor::post(latitude, longitude), fakesensor::notLoaded);
        host.reset();
        const standin::Outstanding now = standin::outstanding();
        EXPECT_EQ(now, atStart);
        EXPECT_EQ(now.handles, atStart.handles);
    }
}

// What clients leave connected when the device goes is undone before the sensor goes
// with the hardware, so the driver never counts a client past its release.
TEST_F(SensorEndToEnd, StopEndsWhatTheClientsLeftBeforeTheHardwareIsReleased) {
    std::unique_ptr<FrameworkHost> host = startPrepared();
    ASSERT_TRUE(host);
    ComPtr<IWDFFile> fileA;
    ComPtr<IWDFFile> fileB;
    ASSERT_EQ(host->createFile(fileA), S_OK);
    ASSERT_EQ(host->createFile(fileB), S_OK);
    const Names names{{fileA.get(), "A"}, {fileB.get(), "B"}};
    SensorClient a(transportTo(*host), fileA.get());
    SensorClient b(transportTo(*host), fileB.get());
    ASSERT_EQ(a.connect(sensorId), S_OK);
    ASSERT_EQ(a.subscribe(sensorId), S_OK);
    ASSERT_EQ(b.connect(sensorId), S_OK);
    fakesensor::takeCalls();

    EXPECT_EQ(host->stop(), S_OK);
    const std::vector<std::string> seen = described(fakesensor::takeCalls(), names);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "OnReleaseHardware");
    // The files go in no particular order; each one's calls keep theirs.
    auto by = [&seen](const std::string& name) {
        std::vector<std::string> own;
        std::copy_if(seen.begin(), seen.end(), std::back_inserter(own),
                     [&name](const std::string& entry) {
                         return entry.size() > name.size() &&
                                entry.compare(entry.size() - name.size(), name.size(), name) == 0;
                     });
        return own;
    };
    EXPECT_EQ(by(" by A"),
              (std::vector<std::string>{"OnCleanupFile by A",
                                        "OnClientUnsubscribeFromEvents(FakeSensor) by A",
                                        "OnClientDisconnect(FakeSensor) by A"}));
    EXPECT_EQ(by(" by B"), (std::vector<std::string>{"OnCleanupFile by B",
                                                     "OnClientDisconnect(FakeSensor) by B"}));
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(clientsNow(), "0 connected, 0 subscribed");
    EXPECT_FALSE(moduleIsMapped());
    EXPECT_EQ(a.connect(sensorId), E_HANDLE) << "a request on a file the host has closed";
}

// A client's callback runs on the thread that posted, which is no queue thread, and
// may send requests of its own from there: the post holds nothing their way.
TEST_F(SensorEndToEnd, ACallbackMayAskTheSensorInTurn) {
    std::unique_ptr<FrameworkHost> host = startPrepared(withOneQueueThread());
    ASSERT_TRUE(host);
    ComPtr<IWDFFile> file;
    ASSERT_EQ(host->createFile(file), S_OK);
    const ComPtr<IPortableDeviceKeyCollection> latitudeOnly =
        keyList({SENSOR_DATA_TYPE_LATITUDE_DEGREES});
    {
        Inbox readBack;
        SensorClient client(transportTo(*host), file.get());
        SensorClient::EventCallback record = readBack.callback();
        ASSERT_EQ(client.setEventCallback([&](const SensorEvent& event) {
            ComPtr<IPortableDeviceValues> values;
            const HRESULT read = client.getDataFields(sensorId, latitudeOnly.get(), values);
            SensorEvent asRead = event;
            asRead.values = SUCCEEDED(read) ? values : nullptr;
            record(asRead);
        }),
                  S_OK);
        ASSERT_EQ(client.connect(sensorId), S_OK);
        ASSERT_EQ(client.subscribe(sensorId), S_OK);

        std::future<HRESULT> posting =
            std::async(std::launch::async, [] { return fakesensor::post(-33.8568, 151.2153); });
        EXPECT_TRUE(readBack.awaitCount(1)) << "the callback's request never came back";
        EXPECT_EQ(posting.get(), S_OK);
        const std::vector<Received> received = readBack.events();
        ASSERT_EQ(received.size(), 1u);
        ASSERT_TRUE(received[0].event.values) << "the callback's request failed";
        EXPECT_EQ(fieldOf(received[0].event.values.get(), SENSOR_DATA_TYPE_LATITUDE_DEGREES),
                  -33.8568);
        EXPECT_EQ(client.setEventCallback(nullptr), S_OK);
    }
    host->closeFile(file);
    EXPECT_EQ(host->stop(), S_OK);
}

// A connect the queue took before its file's cleanup, but had not dispatched yet,
// must not leave the sensor counting a client whose file is gone: the cleanup cancels
// it, so it never reaches the driver.
TEST_F(SensorEndToEnd, AConnectQueuedBeforeItsFilesCleanupIsNotLeftCounted) {
    std::unique_ptr<FrameworkHost> host = startPrepared(withOneQueueThread());
    ASSERT_TRUE(host);
    ComPtr<IWDFFile> fileA;
    ComPtr<IWDFFile> fileB;
    ASSERT_EQ(host->createFile(fileA), S_OK);
    ASSERT_EQ(host->createFile(fileB), S_OK);
    const Names names{{fileA.get(), "A"}, {fileB.get(), "B"}};
    SensorClient a(transportTo(*host), fileA.get());
    fakesensor::takeCalls();

    // B's request holds the queue's one thread, so that A's connect waits in the queue.
    SensorClient b(transportTo(*host), fileB.get());
    fakesensor::closeGate();
    std::future<HRESULT> held = std::async(std::launch::async, [&b] {
        ComPtr<IPortableDeviceValuesCollection> sensors;
        return b.supportedSensors(sensors);
    });
    ASSERT_TRUE(fakesensor::awaitArrivalAtGate());
    const long before = standin::outstanding().objects;
    std::future<HRESULT> connecting =
        std::async(std::launch::async, [&a] { return a.connect(sensorId); });
    // The connect's request object is the one object made meanwhile; once it exists, the
    // host has taken the request on a file not yet cleaned up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (standin::outstanding().objects == before &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_GT(standin::outstanding().objects, before) << "the connect was never taken";
    host->cleanupFile(fileA.get());
    fakesensor::openGate();
    EXPECT_EQ(held.get(), S_OK);
    const HRESULT connected = connecting.get();

    host->closeFile(fileA);
    std::string heard;
    for (const std::string& entry : described(fakesensor::takeCalls(), names)) {
        heard += "\n  " + entry;
    }
    EXPECT_EQ(clientsNow(), "0 connected, 0 subscribed")
        << "the connect completed with 0x" << std::hex << connected
        << "; the driver heard, in order:" << heard;
    host->closeFile(fileB);
    EXPECT_EQ(host->stop(), S_OK);
}

// The driver's thread goes on posting while a subscriber's file is cleaned up, and
// then while the hardware is released: every post is delivered or refused whole, the
// cleanup ends the subscription whatever was in flight, and nothing is left held.
TEST_F(SensorEndToEnd, PostsRacingTheCleanupAndTheReleaseEndCleanly) {
    std::unique_ptr<FrameworkHost> host = startPrepared();
    ASSERT_TRUE(host);
    ComPtr<IWDFFile> file;
    ASSERT_EQ(host->createFile(file), S_OK);
    Inbox inbox;
    SensorClient client(transportTo(*host), file.get());
    ASSERT_EQ(client.setEventCallback(inbox.callback()), S_OK);
    ASSERT_EQ(client.connect(sensorId), S_OK);
    ASSERT_EQ(client.subscribe(sensorId), S_OK);

    // Until told to stop; answers the results other than S_OK, and S_FALSE once no
    // client is subscribed.
    std::atomic<bool> going{true};
    auto keepPosting = [&going] {
        std::vector<HRESULT> refusals;
        for (int i = 0; going.load(); ++i) {
            const HRESULT posted = fakesensor::post(i, -i);
            if (posted != S_OK && posted != S_FALSE) {
                refusals.push_back(posted);
            }
        }
        return refusals;
    };
    {
        SCOPED_TRACE("posts racing the subscriber's cleanup");
        std::future<std::vector<HRESULT>> poster = std::async(std::launch::async, keepPosting);
        EXPECT_TRUE(inbox.awaitCount(20));
        host->cleanupFile(file.get());
        going.store(false);
        EXPECT_EQ(poster.get(), std::vector<HRESULT>{});
        const size_t heard = inbox.count();
        EXPECT_EQ(fakesensor::post(0, 0), S_FALSE) << "the subscription outlived the cleanup";
        EXPECT_EQ(inbox.count(), heard) << "the subscription outlived the cleanup";
        EXPECT_EQ(clientsNow(), "0 connected, 0 subscribed");
    }
    {
        SCOPED_TRACE("posts racing the release of the hardware");
        going.store(true);
        std::future<std::vector<HRESULT>> poster = std::async(std::launch::async, keepPosting);
        EXPECT_EQ(host->releaseHardware(), S_OK);
        going.store(false);
        const std::vector<HRESULT> refusals = poster.get();
        // Refused by the fake once it has let go of the class extension, or by the class
        // extension itself for a post that took it just before and reached it after its
        // Uninitialize.
        const HRESULT afterUninitialize = HRESULT_FROM_WIN32(1003);  // ERROR_CAN_NOT_COMPLETE
        EXPECT_TRUE(std::all_of(refusals.begin(), refusals.end(), [&](HRESULT refused) {
            return refused == fakesensor::notReady || refused == afterUninitialize;
        }));
        EXPECT_EQ(fakesensor::post(0, 0), fakesensor::notReady);
    }
    host->closeFile(file);
    EXPECT_EQ(host->stop(), S_OK) << "an object of the module is still held";
}

}  // namespace
