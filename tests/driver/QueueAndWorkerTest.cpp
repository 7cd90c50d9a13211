// The default queue and the event worker.
//
// Through the module in the framework host wherever the host can reach a case; with
// the driver's own objects linked in where it cannot: a request the framework never
// sends (none at all), a request that arrives while preparation is under way, a
// worker started by hand, and a sensor whose state the test sets itself.
#include "ClassExtensionFakes.h"
#include "DriverHostFixture.h"

#include "driver/DataReport.h"
#include "driver/EventWorker.h"
#include "driver/LocationDevice.h"
#include "driver/ModuleLock.h"
#include "driver/Tracing.h"
#include "nmea/NmeaTime.h"
#include "sensor/DataFieldCatalogue.h"
#include "sensor/LocationSensor.h"

#include <platform/Com.h>
#include <standin/Faults.h>
#include <standin/Idle.h>
#include <standin/SensorMessages.h>
#include <standin/TraceControl.h>
#include <standin/Clock.h>
#include <standin/FrameworkUnexpected.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace drivertest {
namespace {

using sensortest::Command;
using sensortest::FakeFile;
using sensortest::FakeMemory;
using sensortest::FakeRequest;
using sensortest::Reply;
using sensortest::Request;
using standin::SensorEvent;
using standin::TraceRecord;
using torven::LocationDevice;
using torven::LocationSensor;
using torven::TraceUnit;

const std::wstring sensorId = L"TorvenLocation";
constexpr HRESULT notSupported = static_cast<HRESULT>(0x80070032);
constexpr HRESULT notReady = HRESULT_FROM_WIN32(ERROR_NOT_READY);
constexpr ULONG readWrite = IOCTL_WPD_MESSAGE_READWRITE_ACCESS;
constexpr ULONG readOnly = IOCTL_WPD_MESSAGE_READ_ACCESS;
// Far longer than any wait here takes, so that only a fault reaches it.
constexpr DWORD mustEndMs = 10000;

// ---- Traces ----

void enableDriverTraces() {
    ASSERT_EQ(standin::enableTraceProvider(torven::traceControlGuid, TRACE_LEVEL_INFORMATION,
                                           torven::traceFlagDriver),
              static_cast<ULONG>(ERROR_SUCCESS));
    standin::takeTraceRecords();
}

// The message numbers one unit wrote, in order.
std::vector<int> numbersOf(const std::vector<TraceRecord>& records, TraceUnit unit) {
    std::vector<int> numbers;
    for (const TraceRecord& record : records) {
        if (record.messageGuid == torven::traceMessageGuid(unit)) {
            numbers.push_back(record.messageNumber);
        }
    }
    return numbers;
}

long countOf(const std::vector<TraceRecord>& records, TraceUnit unit, int number) {
    const std::vector<int> numbers = numbersOf(records, unit);
    return std::count(numbers.begin(), numbers.end(), number);
}

// The 32-bit argument of the first message of that number; 0 without one.
LONG argumentOf(const std::vector<TraceRecord>& records, TraceUnit unit, int number) {
    for (const TraceRecord& record : records) {
        if (record.messageGuid == torven::traceMessageGuid(unit) &&
            record.messageNumber == number && !record.arguments.empty() &&
            record.arguments[0].size() == sizeof(LONG)) {
            LONG value = 0;
            std::memcpy(&value, record.arguments[0].data(), sizeof value);
            return value;
        }
    }
    return 0;
}

// The messages written from now until that one, which a queue thread may write
// after the request it traces has been completed.
std::vector<TraceRecord> tracesUntil(TraceUnit unit, int number) {
    std::vector<TraceRecord> taken;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(mustEndMs);
    while (countOf(taken, unit, number) == 0) {
        if (std::chrono::steady_clock::now() > giveUp) {
            ADD_FAILURE() << "message " << number << " was not written";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (TraceRecord& record : standin::takeTraceRecords()) {
            taken.push_back(std::move(record));
        }
    }
    return taken;
}

std::vector<SensorEvent> ofKind(const std::vector<SensorEvent>& events, SensorEvent::Kind kind) {
    std::vector<SensorEvent> kept;
    std::copy_if(events.begin(), events.end(), std::back_inserter(kept),
                 [kind](const SensorEvent& event) { return event.kind == kind; });
    return kept;
}

LONG integerOf(IPortableDeviceValues* values, REFPROPERTYKEY key) {
    torven::PropVariant value;
    if (values == nullptr || FAILED(values->GetValue(key, value.put())) || value->vt != VT_I4) {
        return -1;
    }
    return value->lVal;
}

// ---- Through the host ----

class Hosted : public DriverHostTest {
protected:
    void TearDown() override {
        letWorkerGo();
        DriverHostTest::TearDown();
        standin::takeTraceRecords();
    }

    // The module registers its provider when it is loaded.
    void startTraced() {
        ASSERT_NO_FATAL_FAILURE(startHost());
        ASSERT_NO_FATAL_FAILURE(enableDriverTraces());
    }

    struct Sent {
        HRESULT status = E_FAIL;
        size_t information = 0;
        bool outputUntouched = false;
        ComPtr<IPortableDeviceValuesCollection> sensors;  // a supportedSensors reply's
    };

    // One message on the file, with its request and a whole reply buffer, or with no
    // buffers at all.
    Sent send(IWDFFile* file, ULONG code, Command command, bool zeroLength = false) {
        const Request request = sensortest::requestFor(command);
        Reply reply;
        std::memset(&reply, 0xA5, sizeof reply);
        Sent sent;
        sent.status = zeroLength ? host->deviceIoControl(file, code, nullptr, 0, nullptr, 0,
                                                         &sent.information)
                                 : host->deviceIoControl(file, code, &request, sizeof request,
                                                         &reply, sizeof reply, &sent.information);
        if (!zeroLength && sent.information == sizeof reply) {
            sent.sensors.attach(reply.sensors);
            ComPtr<IPortableDeviceKeyCollection>().attach(reply.keys);
            ComPtr<IPortableDeviceValues>().attach(reply.values);
            CoTaskMemFree(reply.events);
        } else {
            const auto* bytes = reinterpret_cast<const unsigned char*>(&reply);
            sent.outputUntouched =
                std::all_of(bytes, bytes + sizeof reply, [](unsigned char b) { return b == 0xA5; });
        }
        return sent;
    }

    // The position library's pace for one test: the first delivery waits until the
    // client has subscribed, the second until the worker is held inside the client's
    // callback; the test learns when the last one is out.
    struct Pacing {
        std::mutex lock;
        std::condition_variable changed;
        size_t delivered = 0;
        bool subscribed = false;
        bool workerHeld = false;
        bool workerMayGo = false;

        template <typename Predicate>
        bool waitFor(Predicate until) {
            std::unique_lock<std::mutex> hold(lock);
            return changed.wait_for(hold, std::chrono::milliseconds(mustEndMs), until);
        }
        template <typename Change>
        void change(Change apply) {
            {
                std::lock_guard<std::mutex> hold(lock);
                apply();
            }
            changed.notify_all();
        }
    };

    static void paceDelivery(void* context) {
        Pacing& pacing = *static_cast<Pacing*>(context);
        size_t delivered = 0;
        pacing.change([&] { delivered = ++pacing.delivered; });
        if (delivered == 1) {
            pacing.waitFor([&] { return pacing.subscribed; });
        } else if (delivered == 2) {
            pacing.waitFor([&] { return pacing.workerHeld; });
        }
    }

    // Logs what the client receives and holds the worker, which posts on its own
    // thread, inside the first data event until letWorkerGo().
    void holdWorkerInFirstDataEvent(Client& client) {
        std::shared_ptr<EventLog> log = client.log;
        Pacing* const shared = &pacing;
        ASSERT_EQ(client.sensor->setEventCallback([log, shared](const SensorEvent& event) {
            log->add(event);
            if (event.kind != SensorEvent::Kind::dataUpdated) {
                return;
            }
            bool first = false;
            shared->change([&] { first = !std::exchange(shared->workerHeld, true); });
            if (first) {
                shared->waitFor([&] { return shared->workerMayGo; });
            }
        }),
                  S_OK);
    }

    void letWorkerGo() {
        pacing.change([this] { pacing.workerMayGo = true; });
    }

    // Outlives the library's deliveries: the host stops the library in TearDown.
    Pacing pacing;
};

using HostedQueue = Hosted;
using HostedWorker = Hosted;

TEST_F(HostedQueue, OnlyTheTwoMessageCodesReachTheClassExtension) {
    ASSERT_NO_FATAL_FAILURE(startTraced());
    ASSERT_EQ(host->prepareHardware(), S_OK);
    Client& client = addClient();

    const struct {
        const char* legend;
        ULONG code;
        Command command;
        bool zeroLength;
        HRESULT status;
        size_t information;
        bool reachesClassExtension;
    } cases[] = {
        {"read-write message", readWrite, Command::supportedSensors, false, S_OK, sizeof(Reply),
         true},
        {"read message", readOnly, Command::supportedSensors, false, S_OK, sizeof(Reply), true},
        {"read message carrying a connect: refused by the class extension", readOnly,
         Command::connect, false, E_ACCESSDENIED, 0, true},
        {"zero-length read-write message: too short for the class extension", readWrite,
         Command::supportedSensors, true, E_INVALIDARG, 0, true},
        {"zero-length read message", readOnly, Command::supportedSensors, true, E_INVALIDARG, 0,
         true},
        {"the next function", 0x40C10C, Command::supportedSensors, false, notSupported, 0, false},
        {"the message function without access bits", 0x400108, Command::supportedSensors, false,
         notSupported, 0, false},
        {"the message function with direct I/O", 0x40C109, Command::supportedSensors, false,
         notSupported, 0, false},
        {"another device type", 0x22C108, Command::supportedSensors, false, notSupported, 0,
         false},
        {"zero", 0, Command::supportedSensors, false, notSupported, 0, false},
        {"every bit", 0xFFFFFFFF, Command::supportedSensors, false, notSupported, 0, false},
        {"zero-length other code", 0x12345678, Command::supportedSensors, true, notSupported, 0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const Sent sent = send(client.file.get(), c.code, c.command, c.zeroLength);
        EXPECT_EQ(sent.status, c.status);
        EXPECT_EQ(sent.information, c.information);
        if (c.status == S_OK) {
            EXPECT_TRUE(sent.sensors) << "the class extension's answer";
        } else if (!c.zeroLength) {
            EXPECT_TRUE(sent.outputUntouched) << "no data is written";
        }
        // The class extension refuses unknown codes with the same status; only the
        // traces tell the queue's refusal from its. Each path's last message is
        // written after the completion.
        const std::vector<TraceRecord> traces =
            c.reachesClassExtension ? tracesUntil(TraceUnit::Device, 22)
                                    : tracesUntil(TraceUnit::Queue, 15);
        EXPECT_EQ(countOf(traces, TraceUnit::Queue, 14), c.reachesClassExtension ? 1 : 0);
        EXPECT_EQ(countOf(traces, TraceUnit::Device, 22), c.reachesClassExtension ? 1 : 0);
        EXPECT_EQ(countOf(traces, TraceUnit::Queue, 15), c.reachesClassExtension ? 0 : 1);
    }
}

TEST_F(HostedQueue, AMessageWithoutAClassExtensionIsNotReady) {
    const struct {
        const char* legend;
        std::function<void()> beforePreparation;
        bool release;
        int showsIt;  // the device's trace that shows the case happened
    } cases[] = {
        {"after release", [] {}, true, 33},
        {"the class extension could not be made",
         [] { standin::failCreateInstance(CLSID_SensorClassExtension, 1); }, false, 29},
        {"the sensor could not load the position library", [] { standin::failLoadLibrary(1); },
         false, 28},
        {"the worker could not start", [] { standin::failThreadCreation(1); }, false, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_NO_FATAL_FAILURE(startTraced());
        c.beforePreparation();
        ASSERT_EQ(host->prepareHardware(), S_OK) << "the device starts without a sensor";
        standin::clearFaults();
        if (c.release) {
            ASSERT_EQ(host->releaseHardware(), S_OK);
        }
        ComPtr<IWDFFile> file;
        ASSERT_EQ(host->createFile(file), S_OK);
        for (const ULONG code : {readWrite, readOnly}) {
            const Sent sent = send(file.get(), code, Command::supportedSensors);
            EXPECT_EQ(sent.status, notReady);
            EXPECT_EQ(sent.information, 0u);
            EXPECT_TRUE(sent.outputUntouched);
        }
        const std::vector<TraceRecord> traces = standin::takeTraceRecords();
        EXPECT_EQ(countOf(traces, TraceUnit::Device, c.showsIt), 1);
        // The class extension answers not ready itself once uninitialised; the
        // device's own completion is the one traced 50, without a forwarding.
        EXPECT_EQ(countOf(traces, TraceUnit::Device, 50), 2);
        EXPECT_EQ(countOf(traces, TraceUnit::Device, 22), 0);
        file = nullptr;
        EXPECT_EQ(host->stop(), S_OK);
        host.reset();
        EXPECT_FALSE(driverIsMapped());
    }
}

TEST_F(HostedWorker, SignalsBeforeTheWorkerWakesGiveOnePost) {
    const std::vector<std::string> drive = {
        nmeaSentence("GPGSV,1,1,01,04,45,120,40"),  // changes nothing
        pzxfi(19, 38),                          // its post holds the worker
        pzxfi(20, 40),
        pzxfi(21, 42),
        pzxfi(22, 44),
        nmeaSentence("GPGGA,123522,4807.044,N,01131.000,E,1,11,0.9,545.4,M,46.9,M,,"),
    };
    useDrive(drive);
    startHost();
    ASSERT_EQ(host->prepareHardware(), S_OK);
    Client& client = addClient();
    closeGate();  // loads the library's hook, replaced by the pace of this test
    setHook(&Hosted::paceDelivery, &pacing);
    holdWorkerInFirstDataEvent(client);
    ASSERT_EQ(client.sensor->connect(sensorId), S_OK);
    ASSERT_EQ(client.sensor->subscribe(sensorId), S_OK);
    pacing.change([this] { pacing.subscribed = true; });

    // Three more fixes, each signalling new data, and a GGA that only fills the store,
    // all while the worker is still inside its first post.
    ASSERT_TRUE(pacing.waitFor([&] { return pacing.delivered == drive.size(); }))
        << "the drive was not delivered";
    letWorkerGo();
    std::vector<SensorEvent> seen = client.log->takeUntil([](const SensorEvent& event) {
        return event.kind == SensorEvent::Kind::dataUpdated &&
               integerOf(event.values.get(), SENSOR_DATA_TYPE_SATELLITES_USED_COUNT) == 11;
    });
    ASSERT_TRUE(standin::waitUntilIdle(mustEndMs));
    const std::vector<SensorEvent> rest = client.log->takeAll();
    seen.insert(seen.end(), rest.begin(), rest.end());

    const std::vector<SensorEvent> data = ofKind(seen, SensorEvent::Kind::dataUpdated);
    ASSERT_EQ(data.size(), 2u) << "the first fix, then one post for all that came after";
    EXPECT_EQ(doubleOf(data[0].values.get(), SENSOR_DATA_TYPE_LATITUDE_DEGREES),
              48.0 + 7.038 / 60.0);
    EXPECT_EQ(doubleOf(data[1].values.get(), SENSOR_DATA_TYPE_LATITUDE_DEGREES),
              48.0 + 7.044 / 60.0);
    EXPECT_EQ(integerOf(data[1].values.get(), SENSOR_DATA_TYPE_SATELLITES_USED_COUNT), 11)
        << "the store as it is when the worker wakes";
    const std::vector<SensorEvent> states = ofKind(seen, SensorEvent::Kind::stateChanged);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].state, SENSOR_STATE_READY);
}

// A client of the platform takes no data from a sensor that is not ready: the first
// fix of a session must reach it after the change to ready, never before, however
// soon the worker wakes. Forty sessions, each with one first fix, as a client that
// records what arrives in order sees them.
TEST_F(HostedWorker, TheFirstFixOfEverySessionArrivesAfterTheSensorIsReady) {
    useDrive({nmeaSentence("GPGSV,1,1,01,04,45,120,40"), pzxfi(19, 38)});
    startHost();
    constexpr int sessions = 40;
    int readyFirst = 0;
    for (int session = 1; session <= sessions; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        ASSERT_EQ(host->prepareHardware(), S_OK);
        Client& client = addClient();
        closeGate();
        ASSERT_EQ(client.sensor->connect(sensorId), S_OK);
        ASSERT_EQ(client.sensor->subscribe(sensorId), S_OK);
        openGate();
        const std::vector<SensorEvent> seen = awaitEvent(client, [](const SensorEvent& event) {
            return event.kind == SensorEvent::Kind::dataUpdated;
        });
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().kind, SensorEvent::Kind::dataUpdated);
        if (seen.size() == 2 && isState(seen[0], SENSOR_STATE_READY)) {
            ++readyFirst;
        }
        clients.clear();
        ASSERT_EQ(host->releaseHardware(), S_OK);
    }
    EXPECT_EQ(readyFirst, sessions) << "sessions whose first report came after the change to ready";
}

TEST_F(HostedWorker, EachReleaseGivesBackTheWorkerAndAllItMade) {
    ASSERT_NO_FATAL_FAILURE(startTraced());
    // The framework's queue comes with the first preparation and stays.
    ASSERT_EQ(host->prepareHardware(), S_OK);
    ASSERT_EQ(host->releaseHardware(), S_OK);
    const standin::Outstanding released = standin::outstanding();
    standin::takeTraceRecords();

    const struct {
        const char* legend;
        int preparations;
    } cycles[] = {
        {"prepared and released", 1},
        {"prepared twice, then released", 2},
        {"prepared and released again", 1},
    };
    for (const auto& cycle : cycles) {
        SCOPED_TRACE(cycle.legend);
        for (int i = 0; i < cycle.preparations; ++i) {
            ASSERT_EQ(host->prepareHardware(), S_OK);
            EXPECT_EQ(standin::outstanding().handles, released.handles + 1)
                << "one worker thread, and only one";
        }
        ASSERT_EQ(host->releaseHardware(), S_OK);
        EXPECT_EQ(standin::outstanding(), released);
        EXPECT_EQ(countOf(standin::takeTraceRecords(), TraceUnit::Device, 15),
                  cycle.preparations)
            << "each worker was stopped";
    }
}

// ---- The driver's objects without a host ----

// The default queue the framework would hand out: nothing a test dispatches on.
class FakeQueue final : public torven::ComObject<FakeQueue, standin::framework::UnexpectedQueue> {
public:
    STDMETHODIMP DeleteWdfObject() override { return S_OK; }
    STDMETHODIMP_(void) GetDevice(IWDFDevice** ppWdfDevice) override {
        if (ppWdfDevice != nullptr) {
            *ppWdfDevice = nullptr;
        }
    }
};

// A framework device for a LocationDevice driven by the test: it keeps the queue
// callback object the driver registers, so that the test dispatches to it itself,
// and takes its identity and property store from a detached device.
class CapturingDevice final : public torven::ComObject<CapturingDevice, standin::framework::UnexpectedDevice> {
public:
    explicit CapturingDevice(ComPtr<IWDFDevice> detached) : inner(std::move(detached)) {}

    STDMETHODIMP DeleteWdfObject() override { return S_OK; }
    STDMETHODIMP RetrieveDeviceInstanceId(LPWSTR Buffer, DWORD* pdwSizeInChars) override {
        return inner->RetrieveDeviceInstanceId(Buffer, pdwSizeInChars);
    }
    STDMETHODIMP RetrieveDevicePropertyStore(
        LPCWSTR pcwszServiceName, WDF_PROPERTY_STORE_RETRIEVE_FLAGS Flags,
        IWDFNamedPropertyStore** ppPropStore,
        WDF_PROPERTY_STORE_DISPOSITION* pDisposition) override {
        return inner->RetrieveDevicePropertyStore(pcwszServiceName, Flags, ppPropStore,
                                                  pDisposition);
    }
    STDMETHODIMP CreateIoQueue(IUnknown* pCallbackInterface, BOOL, WDF_IO_QUEUE_DISPATCH_TYPE,
                               BOOL, BOOL, IWDFIoQueue** ppIoQueue) override {
        if (ppIoQueue == nullptr) {
            return E_POINTER;
        }
        *ppIoQueue = nullptr;
        if (pCallbackInterface == nullptr) {
            return E_INVALIDARG;
        }
        const HRESULT asked = ComPtr<IUnknown>(pCallbackInterface).queryTo(handler);
        if (FAILED(asked)) {
            return asked;
        }
        defaultQueue = ComPtr<IWDFIoQueue>(torven::newComObject<FakeQueue>());
        if (whenQueueMade) {
            whenQueueMade(handler.get());
        }
        return defaultQueue.copyTo(ppIoQueue);
    }
    STDMETHODIMP_(void) GetDefaultIoQueue(IWDFIoQueue** ppWdfIoQueue) override {
        defaultQueue.copyTo(ppWdfIoQueue);
    }

    // The queue holds the LocationDevice, which holds this device until it is
    // released: the test lets go of the queue last.
    void forgetQueue() {
        handler = nullptr;
        defaultQueue = nullptr;
    }

    ComPtr<IQueueCallbackDeviceIoControl> handler;
    // A request arriving the moment the queue exists, while preparation goes on.
    std::function<void(IQueueCallbackDeviceIoControl*)> whenQueueMade;

private:
    const ComPtr<IWDFDevice> inner;
    ComPtr<IWDFIoQueue> defaultQueue;
};

// One request dispatched as the framework would; the queue or the class extension
// completes it before OnDeviceIoControl returns.
sensortest::Completion dispatch(IQueueCallbackDeviceIoControl* queue, IWDFFile* file, ULONG code,
                                const void* in, size_t inSize, void* out, size_t outSize) {
    // Copied into a buffer of its own exact size, so that an over-read is caught.
    std::vector<unsigned char> input(in != nullptr ? inSize : 0);
    if (!input.empty()) {
        std::memcpy(input.data(), in, inSize);
    }
    const ComPtr<IWDFMemory> inMemory =
        in != nullptr ? FakeMemory::over(input.data(), inSize) : nullptr;
    const ComPtr<IWDFMemory> outMemory = out != nullptr ? FakeMemory::over(out, outSize) : nullptr;
    const ComPtr<FakeRequest> request(torven::newComObject<FakeRequest>(
        code, inMemory, inSize, outMemory, outSize, ComPtr<IWDFFile>(file)));
    queue->OnDeviceIoControl(nullptr, request.get(), code, inSize, outSize);
    EXPECT_EQ(request->completed(), 1) << "the request was not completed";
    return sensortest::Completion{request->status, request->information, request->completed()};
}

// The worker's thread routine on a thread of the test's, which afterwards looks
// at the apartment the worker left it in.
struct WorkerRun {
    LPVOID parameter = nullptr;
    DWORD exitCode = STILL_ACTIVE;
    HRESULT creationAfterwards = S_OK;

    static DWORD WINAPI main(LPVOID context) {
        auto* run = static_cast<WorkerRun*>(context);
        run->exitCode = torven::eventWorkerMain(run->parameter);
        ComPtr<IPortableDeviceValues> probe;
        run->creationAfterwards =
            CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                             torven::iidOf<IPortableDeviceValues>(), probe.putVoid());
        return 0;
    }
};

class Direct : public DriverHostTest {
protected:
    void SetUp() override {
        DriverHostTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        locksBefore = torven::moduleLockCount();
        torven::registerTracing();
        ASSERT_NO_FATAL_FAILURE(enableDriverTraces());
        ComPtr<IWDFDevice> detached;
        ASSERT_EQ(standin::createDetachedDevice(options(), detached), S_OK);
        framework = ComPtr<CapturingDevice>(torven::newComObject<CapturingDevice>(detached));
        ASSERT_EQ(LocationDevice::create(device), S_OK);
        ASSERT_EQ(device->setInstanceId(instanceId.c_str()), S_OK);
    }

    void TearDown() override {
        letWorkerGo();
        directClients.clear();
        if (device && framework) {
            device->OnReleaseHardware(framework.get());
        }
        if (framework) {
            framework->forgetQueue();
        }
        framework = nullptr;
        device = nullptr;
        sensor = nullptr;
        EXPECT_EQ(LocationSensor::instance(), nullptr) << "the sensor outlived its device";
        EXPECT_EQ(torven::moduleLockCount(), locksBefore) << "a module lock was kept";
        standin::disableTraceProvider(torven::traceControlGuid);
        torven::unregisterTracing();
        standin::takeTraceRecords();
        DriverHostTest::TearDown();
    }

    void prepare() {
        ASSERT_EQ(device->OnPrepareHardware(framework.get()), S_OK);
        ASSERT_TRUE(framework->handler) << "no default queue was made";
        sensor = LocationSensor::instance();
        ASSERT_NE(sensor, nullptr);
        standin::takeTraceRecords();
    }

    struct DirectClient {
        ComPtr<IWDFFile> file = FakeFile::make();
        std::unique_ptr<standin::SensorClient> sensor;
        std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    };

    // A client on the queue the device made, connected and subscribed, logging what
    // the worker posts to it.
    DirectClient& subscribedClient() {
        auto client = std::make_unique<DirectClient>();
        CapturingDevice* const on = framework.get();
        client->sensor = std::make_unique<standin::SensorClient>(
            [on](IWDFFile* file, ULONG code, const void* in, size_t inSize, void* out,
                 size_t outSize, size_t* information) {
                const sensortest::Completion done =
                    dispatch(on->handler.get(), file, code, in, inSize, out, outSize);
                *information = done.information;
                return done.status;
            },
            client->file.get());
        std::shared_ptr<EventLog> log = client->log;
        EXPECT_EQ(client->sensor->setEventCallback([log](const SensorEvent& e) { log->add(e); }),
                  S_OK);
        EXPECT_EQ(client->sensor->connect(sensorId), S_OK);
        EXPECT_EQ(client->sensor->subscribe(sensorId), S_OK);
        directClients.push_back(std::move(client));
        return *directClients.back();
    }

    // As the sensor core moves its state: the property first, then the state.
    void moveSensorTo(SensorState state) {
        torven::PropVariant value;
        PROPVARIANT* slot = value.put();
        slot->vt = VT_UI4;
        slot->ulVal = static_cast<ULONG>(state);
        ASSERT_EQ(sensor->setPropertyValue(SENSOR_PROPERTY_STATE, value.get()), S_OK);
        sensor->setState(state);
    }

    void signalData() { ASSERT_TRUE(SetEvent(device->workerEvent(0))); }

    // The worker has reacted to every signal so far.
    static void settle() { ASSERT_TRUE(standin::waitUntilIdle(mustEndMs)); }

    static std::vector<int> deviceTraces() {
        return numbersOf(standin::takeTraceRecords(), TraceUnit::Device);
    }

    // Holds the worker inside the first data event it posts to client.
    void holdWorkerInFirstDataEvent(DirectClient& client) {
        std::shared_ptr<EventLog> log = client.log;
        ASSERT_EQ(client.sensor->setEventCallback([log, this](const SensorEvent& event) {
            log->add(event);
            if (event.kind != SensorEvent::Kind::dataUpdated) {
                return;
            }
            std::unique_lock<std::mutex> hold(holdLock);
            if (!std::exchange(workerHeld, true)) {
                holdChanged.notify_all();
                holdChanged.wait_for(hold, std::chrono::milliseconds(mustEndMs),
                                     [this] { return workerMayGo; });
            }
        }),
                  S_OK);
    }
    bool awaitWorkerHeld() {
        std::unique_lock<std::mutex> hold(holdLock);
        return holdChanged.wait_for(hold, std::chrono::milliseconds(mustEndMs),
                                    [this] { return workerHeld; });
    }
    void letWorkerGo() {
        {
            std::lock_guard<std::mutex> hold(holdLock);
            workerMayGo = true;
        }
        holdChanged.notify_all();
    }

    ComPtr<CapturingDevice> framework;
    ComPtr<LocationDevice> device;
    LocationSensor* sensor = nullptr;  // the device's
    std::vector<std::unique_ptr<DirectClient>> directClients;

private:
    LONG locksBefore = 0;
    std::mutex holdLock;
    std::condition_variable holdChanged;
    bool workerHeld = false;
    bool workerMayGo = false;
};

using DirectQueue = Direct;
using DirectWorker = Direct;

TEST_F(DirectQueue, ARefusedRequestIsCompletedOnceAndNoRequestIsOnlyTraced) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    const struct {
        const char* legend;
        bool released;
        bool withRequest;
        ULONG code;
        std::vector<int> queueTraces;
        std::vector<int> deviceTraces;
    } cases[] = {  // in the order of the device's life
        {"a request with another code", false, true, 0x12345678, {15}, {}},
        {"no request, another code", false, false, 0x12345678, {15}, {}},
        {"no request, a message code: the class extension refuses it", false, false, readWrite,
         {14}, {22}},
        {"no request, a message code, after release", true, false, readOnly, {14}, {50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        if (c.released) {
            device->OnReleaseHardware(framework.get());
            standin::takeTraceRecords();
        }
        if (c.withRequest) {
            // Straight into the memory object, with no framework copy in between.
            Reply reply;
            std::memset(&reply, 0xA5, sizeof reply);
            const Request request = sensortest::requestFor(Command::supportedSensors);
            const sensortest::Completion done =
                dispatch(framework->handler.get(), FakeFile::make().get(), c.code, &request,
                         sizeof request, &reply, sizeof reply);
            EXPECT_EQ(done.status, notSupported);
            EXPECT_EQ(done.information, 0u);
            const auto* bytes = reinterpret_cast<const unsigned char*>(&reply);
            EXPECT_TRUE(std::all_of(bytes, bytes + sizeof reply,
                                    [](unsigned char b) { return b == 0xA5; }))
                << "no data is written";
        } else {
            framework->handler->OnDeviceIoControl(nullptr, nullptr, c.code, 0, 0);
        }
        const std::vector<TraceRecord> traces = standin::takeTraceRecords();
        EXPECT_EQ(numbersOf(traces, TraceUnit::Queue), c.queueTraces);
        EXPECT_EQ(numbersOf(traces, TraceUnit::Device), c.deviceTraces);
        if (!c.deviceTraces.empty() && c.deviceTraces[0] == 22) {
            EXPECT_EQ(argumentOf(traces, TraceUnit::Device, 22), E_POINTER);
        }
    }
}

TEST_F(DirectQueue, AMessageArrivingWhilePreparationGoesOnIsNotReady) {
    std::vector<sensortest::Completion> early;
    framework->whenQueueMade = [&early](IQueueCallbackDeviceIoControl* queue) {
        const Request request = sensortest::requestFor(Command::supportedSensors);
        Reply reply{};
        for (const ULONG code : {readWrite, readOnly}) {
            early.push_back(dispatch(queue, FakeFile::make().get(), code, &request,
                                     sizeof request, &reply, sizeof reply));
        }
    };
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_EQ(early.size(), 2u);
    for (const sensortest::Completion& done : early) {
        EXPECT_EQ(done.status, notReady);
        EXPECT_EQ(done.information, 0u);
    }

    // Once prepared, the same message is answered.
    DirectClient& client = subscribedClient();
    ComPtr<IPortableDeviceValuesCollection> sensors;
    EXPECT_EQ(client.sensor->supportedSensors(sensors), S_OK);
}

TEST_F(DirectWorker, OnlyTheStatesTheSensorUsesArePostedEachTimeTheyAreSignalled) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    DirectClient& client = subscribedClient();
    ASSERT_NO_FATAL_FAILURE(settle());
    client.log->takeAll();
    standin::takeTraceRecords();

    const struct {
        const char* legend;
        SensorState state;
        bool posted;
    } steps[] = {
        {"ready", SENSOR_STATE_READY, true},
        {"not available", SENSOR_STATE_NOT_AVAILABLE, false},
        {"no data", SENSOR_STATE_NO_DATA, true},
        {"initializing", SENSOR_STATE_INITIALIZING, true},
        {"access denied", SENSOR_STATE_ACCESS_DENIED, false},
        {"error", SENSOR_STATE_ERROR, false},
        {"ready", SENSOR_STATE_READY, true},
        {"ready again, unchanged", SENSOR_STATE_READY, true},
        {"initializing", SENSOR_STATE_INITIALIZING, true},
        {"initializing again", SENSOR_STATE_INITIALIZING, true},
        {"no data", SENSOR_STATE_NO_DATA, true},
        {"no data again", SENSOR_STATE_NO_DATA, true},
        {"error again", SENSOR_STATE_ERROR, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.legend);
        ASSERT_NO_FATAL_FAILURE(moveSensorTo(step.state));
        ASSERT_NO_FATAL_FAILURE(settle());
        const std::vector<SensorEvent> seen = client.log->takeAll();
        if (step.posted) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].kind, SensorEvent::Kind::stateChanged);
            EXPECT_EQ(seen[0].state, step.state);
            EXPECT_EQ(seen[0].sensorId, sensorId);
            EXPECT_EQ(deviceTraces(), (std::vector<int>{47, 14}));
        } else {
            EXPECT_TRUE(seen.empty());
            EXPECT_TRUE(deviceTraces().empty()) << "not posted, and not traced";
        }
    }
}

// The platform forwards no event without a timestamp: a report made before any
// sentence carried a time is stamped with the time of its post.
TEST_F(DirectWorker, AReportWithoutATimeIsStampedWhenPosted) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    DirectClient& client = subscribedClient();
    ASSERT_NO_FATAL_FAILURE(settle());
    client.log->takeAll();
    const SYSTEMTIME now = {2026, 12, 5, 25, 21, 30, 15, 250};
    ASSERT_TRUE(standin::setSystemClock(now));
    signalData();
    ASSERT_NO_FATAL_FAILURE(settle());
    standin::useRealSystemClock();
    const std::vector<SensorEvent> seen = client.log->takeAll();
    ASSERT_EQ(seen.size(), 1u);
    PROPVARIANT time;
    PropVariantInit(&time);
    ASSERT_EQ(seen[0].values->GetValue(SENSOR_DATA_TYPE_TIMESTAMP, &time), S_OK);
    FILETIME expected{};
    ASSERT_TRUE(SystemTimeToFileTime(&now, &expected));
    EXPECT_EQ(time.vt, VT_FILETIME);
    EXPECT_EQ(time.filetime.dwLowDateTime, expected.dwLowDateTime);
    EXPECT_EQ(time.filetime.dwHighDateTime, expected.dwHighDateTime);
    PropVariantClear(&time);
}

// A time of day no clock shows counts as no time, also after a sentence carried a
// good one: the report carries the time of its post, not the earlier sentence's
// time and not the zero FILETIME.
TEST_F(DirectWorker, AReportWhoseTimeIsNoTimeOfDayIsStampedWhenPosted) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    DirectClient& client = subscribedClient();
    ASSERT_NO_FATAL_FAILURE(settle());
    client.log->takeAll();
    const SYSTEMTIME now = {2026, 12, 5, 25, 21, 30, 15, 250};
    ASSERT_TRUE(standin::setSystemClock(now));
    sensor->updateFromGll(48.1173, 11.5167, 212000.0);
    sensor->updateFromPzxfi(48.1173, 11.5167, 545.4, 246199.0, 12.5);
    signalData();
    ASSERT_NO_FATAL_FAILURE(settle());
    standin::useRealSystemClock();
    const std::vector<SensorEvent> data =
        ofKind(client.log->takeAll(), SensorEvent::Kind::dataUpdated);
    ASSERT_FALSE(data.empty());
    torven::PropVariant time;
    ASSERT_EQ(data.back().values->GetValue(SENSOR_DATA_TYPE_TIMESTAMP, time.put()), S_OK);
    FILETIME expected{};
    ASSERT_TRUE(SystemTimeToFileTime(&now, &expected));
    ASSERT_EQ(time->vt, VT_FILETIME);
    EXPECT_EQ(time->filetime.dwLowDateTime, expected.dwLowDateTime);
    EXPECT_EQ(time->filetime.dwHighDateTime, expected.dwHighDateTime);
}

// The worker's one report, refilled for each event: it carries the store as it is at
// that refill, whatever the last post left in the set, with a posting-time stamp
// renewed each time until a sentence carries a time.
TEST_F(DirectWorker, AReportMadeOnceCarriesTheStoreAsItIsAtEachRefill) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    torven::DataReport report;
    ASSERT_EQ(report.create(), S_OK);
    ASSERT_NE(report.sensorId(), nullptr);
    EXPECT_EQ(std::wstring(report.sensorId()), sensorId);
    IPortableDeviceValues* const values = report.values();
    DWORD inCollection = 0;
    ASSERT_EQ(report.events()->GetCount(&inCollection), S_OK);
    EXPECT_EQ(inCollection, 1u);

    const auto timeOf = [values] {
        PROPVARIANT time;
        PropVariantInit(&time);
        std::uint64_t ticks = 0;
        if (SUCCEEDED(values->GetValue(SENSOR_DATA_TYPE_TIMESTAMP, &time)) &&
            time.vt == VT_FILETIME) {
            ticks = (static_cast<std::uint64_t>(time.filetime.dwHighDateTime) << 32) |
                    time.filetime.dwLowDateTime;
        }
        PropVariantClear(&time);
        return ticks;
    };
    const auto latitudeOf = [values] {
        double latitude = 0;
        PROPVARIANT held;
        PropVariantInit(&held);
        if (SUCCEEDED(values->GetValue(SENSOR_DATA_TYPE_LATITUDE_DEGREES, &held)) &&
            held.vt == VT_R8) {
            latitude = held.dblVal;
        }
        PropVariantClear(&held);
        return latitude;
    };
    const auto prnBytesOf = [values] {
        PROPVARIANT held;
        PropVariantInit(&held);
        std::vector<unsigned char> bytes;
        if (SUCCEEDED(values->GetValue(SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, &held)) &&
            held.vt == (VT_VECTOR | VT_UI1)) {
            bytes.assign(held.caub.pElems, held.caub.pElems + held.caub.cElems);
        }
        PropVariantClear(&held);
        return bytes;
    };
    const auto expectTheEventId = [values] {
        GUID id{};
        EXPECT_EQ(values->GetGuidValue(SENSOR_EVENT_PARAMETER_EVENT_ID, &id), S_OK);
        EXPECT_TRUE(IsEqualGUID(id, SENSOR_EVENT_DATA_UPDATED));
    };
    const auto ticksOf = [](const SYSTEMTIME& at) {
        FILETIME time{};
        EXPECT_TRUE(SystemTimeToFileTime(&at, &time));
        return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };

    {
        SCOPED_TRACE("no sentence yet: stamped at each post");
        for (const WORD second : {15, 16}) {
            const SYSTEMTIME now = {2026, 12, 5, 25, 21, 30, second, 0};
            ASSERT_TRUE(standin::setSystemClock(now));
            ASSERT_EQ(report.refill(sensor), S_OK);
            standin::useRealSystemClock();
            expectTheEventId();
            EXPECT_EQ(timeOf(), ticksOf(now));
        }
    }
    const auto expectWholeStore = [&](const std::vector<unsigned char>& prns) {
        expectTheEventId();
        EXPECT_EQ(latitudeOf(), 48.1173);
        EXPECT_EQ(timeOf(), torven::nmeaTimeToFileTime(123519.0));
        EXPECT_EQ(prnBytesOf(), prns);
        DWORD count = 0;
        ASSERT_EQ(values->GetCount(&count), S_OK);
        EXPECT_EQ(count, 1 + torven::dataFieldCount) << "nothing left over from a post";
    };
    sensor->updateFromGsa(1.0, 3, 2.0, 3.0, {4, 5, 9});
    sensor->updateFromGga(48.1173, 11.5167, 545.4, 1, 8, 123519.0, 0.9, 46.9);
    sensor->updateFromVtg(84.4, 22.4, 81.0);
    sensor->updateFromPzxfi(48.1173, 11.5167, 545.4, 123519.0, 4.5);
    {
        SCOPED_TRACE("the store's fields, the posting stamp gone");
        ASSERT_EQ(report.refill(sensor), S_OK);
        expectWholeStore({4, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0});
    }
    {
        SCOPED_TRACE("a shorter PRN list");
        sensor->updateFromGsa(1.0, 3, 2.0, 3.0, {7});
        ASSERT_EQ(report.refill(sensor), S_OK);
        expectWholeStore({7, 0, 0, 0});
    }
    {
        SCOPED_TRACE("every value cleared, as the class extension may leave them");
        DWORD count = 0;
        ASSERT_EQ(values->GetCount(&count), S_OK);
        for (DWORD i = 0; i < count; ++i) {
            PROPERTYKEY key{};
            ASSERT_EQ(values->GetAt(i, &key, nullptr), S_OK);
            PROPVARIANT empty;
            PropVariantInit(&empty);
            ASSERT_EQ(values->SetValue(key, &empty), S_OK);
        }
        ASSERT_EQ(report.refill(sensor), S_OK);
        expectWholeStore({7, 0, 0, 0});
    }
    {
        SCOPED_TRACE("a PRN buffer written other than by a GSA");
        const BYTE written[] = {1, 2, 3};
        torven::PropVariant buffer;
        ASSERT_EQ(InitPropVariantFromBuffer(written, sizeof written, buffer.put()), S_OK);
        ASSERT_EQ(sensor->setDataFieldValue(SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, buffer.get()),
                  S_OK);
        ASSERT_EQ(report.refill(sensor), S_OK);
        expectWholeStore({1, 2, 3});
    }
}

TEST_F(DirectWorker, AReportThatCannotBeFilledIsNotPosted) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    DirectClient& client = subscribedClient();
    // No sentence has carried a time, so each post was stamped and the next refill
    // starts from an empty set: the event id first, then the sixteen fields.
    const struct {
        const char* legend;
        unsigned failingSetValue;
    } cases[] = {
        {"the event id", 1},
        {"the last data field", 1 + static_cast<unsigned>(torven::dataFieldCount)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_NO_FATAL_FAILURE(settle());
        client.log->takeAll();
        standin::takeTraceRecords();

        standin::failSetValue(c.failingSetValue);
        signalData();
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_TRUE(client.log->takeAll().empty());
        EXPECT_TRUE(deviceTraces().empty()) << "a failed report is not traced";

        signalData();
        ASSERT_NO_FATAL_FAILURE(settle());
        const std::vector<SensorEvent> seen = client.log->takeAll();
        ASSERT_EQ(seen.size(), 1u) << "the next signal is posted";
        DWORD count = 0;
        ASSERT_EQ(seen[0].values->GetCount(&count), S_OK);
        EXPECT_EQ(count, 1 + torven::dataFieldCount);
    }
}

// A state change pending beside data goes first; both go before the stop.
TEST_F(DirectWorker, AStateChangeSignalledWithDataIsPostedFirst) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    DirectClient& client = subscribedClient();
    ASSERT_NO_FATAL_FAILURE(holdWorkerInFirstDataEvent(client));
    ASSERT_NO_FATAL_FAILURE(settle());
    client.log->takeAll();
    standin::takeTraceRecords();

    signalData();
    ASSERT_TRUE(awaitWorkerHeld());
    // Signalled in the order a first fix signals them, and the stop after both.
    ASSERT_NO_FATAL_FAILURE(moveSensorTo(SENSOR_STATE_READY));
    signalData();
    ASSERT_TRUE(SetEvent(device->workerEvent(2)));
    letWorkerGo();
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(deviceTraces(), (std::vector<int>{45, 13, 47, 14, 45, 13, 15}));
    std::vector<SensorEvent::Kind> kinds;
    for (const SensorEvent& event : client.log->takeAll()) {
        kinds.push_back(event.kind);
    }
    EXPECT_EQ(kinds, (std::vector<SensorEvent::Kind>{SensorEvent::Kind::dataUpdated,
                                                     SensorEvent::Kind::stateChanged,
                                                     SensorEvent::Kind::dataUpdated}));
}

TEST_F(DirectWorker, DataSignalledWithTheStopIsPostedFirst) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    DirectClient& client = subscribedClient();
    ASSERT_NO_FATAL_FAILURE(holdWorkerInFirstDataEvent(client));
    ASSERT_NO_FATAL_FAILURE(settle());
    standin::takeTraceRecords();

    signalData();
    ASSERT_TRUE(awaitWorkerHeld());
    signalData();
    ASSERT_TRUE(SetEvent(device->workerEvent(2)));
    letWorkerGo();
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(deviceTraces(), (std::vector<int>{45, 13, 45, 13, 15}));
    EXPECT_EQ(ofKind(client.log->takeAll(), SensorEvent::Kind::dataUpdated).size(), 2u);

    // The worker has ended: nothing hears the next signal.
    signalData();
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(client.log->takeAll().empty());
    EXPECT_TRUE(deviceTraces().empty());
}

TEST_F(DirectWorker, AWorkerThatEndsGivesBackItsApartmentAndValueSet) {
    const struct {
        const char* legend;
        bool withDevice;
        std::function<void()> arm;
        bool stop;  // once the worker waits
        std::vector<int> traces;
    } cases[] = {
        {"no device", false, [] {}, false, {10}},
        {"no apartment", true, [] { standin::failApartmentJoin(1); }, false, {11}},
        {"no value set", true,
         [] { standin::failCreateInstance(CLSID_PortableDeviceValues, 1); }, false, {12}},
        {"no event collection", true,
         [] { standin::failCreateInstance(CLSID_PortableDeviceValuesCollection, 1); }, false,
         {12}},
        {"no sensor identifier", true, [] { standin::failBstrAlloc(1); }, false, {12}},
        {"stopped while nothing is pending", true, [] {}, true, {15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        standin::takeTraceRecords();
        const standin::Outstanding before = standin::outstanding();
        WorkerRun run;
        run.parameter = c.withDevice ? device.get() : nullptr;
        c.arm();
        const HANDLE thread = CreateThread(nullptr, 0, &WorkerRun::main, &run, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        ASSERT_NO_FATAL_FAILURE(settle());
        if (c.stop) {
            EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT))
                << "the worker waits";
            ASSERT_TRUE(SetEvent(device->workerEvent(2)));
        }
        EXPECT_EQ(WaitForSingleObject(thread, mustEndMs), WAIT_OBJECT_0);
        EXPECT_TRUE(CloseHandle(thread));
        EXPECT_EQ(run.exitCode, 0u);
        EXPECT_EQ(run.creationAfterwards, CO_E_NOTINITIALIZED) << "the apartment was left";
        EXPECT_EQ(deviceTraces(), c.traces);
        EXPECT_EQ(standin::outstanding(), before);
        standin::clearFaults();
    }
}

// A prepared device's worker that ended by itself, before anything stopped it: the
// teardown that follows finds it gone, and the next preparation's worker must not
// end on that teardown's stop.
TEST_F(DirectWorker, AWorkerThatEndedByItselfDoesNotStopTheNextOne) {
    const struct {
        const char* legend;
        bool releaseBetween;  // else prepared again without a release
    } cases[] = {
        {"released, then prepared again", true},
        {"prepared again without a release", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        standin::failApartmentJoin(1);  // the worker's, the only apartment joined here
        ASSERT_EQ(device->OnPrepareHardware(framework.get()), S_OK);
        ASSERT_NO_FATAL_FAILURE(settle());
        ASSERT_FALSE(standin::faultsPending());
        EXPECT_EQ(deviceTraces(), (std::vector<int>{23, 11})) << "the worker ended at once";
        if (c.releaseBetween) {
            device->OnReleaseHardware(framework.get());
        }

        ASSERT_EQ(device->OnPrepareHardware(framework.get()), S_OK);
        sensor = LocationSensor::instance();
        ASSERT_NE(sensor, nullptr);
        DirectClient& client = subscribedClient();
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(countOf(standin::takeTraceRecords(), TraceUnit::Device, 15), 0)
            << "the new worker stopped at once";
        client.log->takeAll();
        signalData();
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(ofKind(client.log->takeAll(), SensorEvent::Kind::dataUpdated).size(), 1u)
            << "the new worker posts";

        device->OnReleaseHardware(framework.get());
        directClients.clear();
        EXPECT_EQ(countOf(standin::takeTraceRecords(), TraceUnit::Device, 15), 1)
            << "the release stopped it";
    }
}

TEST_F(DirectWorker, WithoutAClassExtensionNothingIsPostedAndTheWorkerGoesOn) {
    // A device that was never prepared: no sensor, no class extension.
    WorkerRun run;
    run.parameter = device.get();
    const HANDLE thread = CreateThread(nullptr, 0, &WorkerRun::main, &run, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_NO_FATAL_FAILURE(settle());
    standin::takeTraceRecords();

    signalData();
    ASSERT_TRUE(SetEvent(device->workerEvent(1)));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(deviceTraces().empty()) << "no report to post, and nothing to trace";
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the worker goes on";

    // The device's own posts find no class extension.
    {
        const ComPtr<IPortableDeviceValues> values = create<IPortableDeviceValues>(
            CLSID_PortableDeviceValues);
        const ComPtr<IPortableDeviceValuesCollection> events =
            create<IPortableDeviceValuesCollection>(CLSID_PortableDeviceValuesCollection);
        ASSERT_EQ(events->Add(values.get()), S_OK);
        BSTR id = SysAllocString(sensorId.c_str());
        ASSERT_NE(id, nullptr);
        device->postDataEvent(id, events.get());
        device->postStateChange(id, SENSOR_STATE_READY);
        SysFreeString(id);
    }
    EXPECT_EQ(deviceTraces(), (std::vector<int>{46, 48}));

    ASSERT_TRUE(SetEvent(device->workerEvent(2)));
    EXPECT_EQ(WaitForSingleObject(thread, mustEndMs), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_EQ(deviceTraces(), (std::vector<int>{15}));
    EXPECT_EQ(run.creationAfterwards, CO_E_NOTINITIALIZED);
}

}  // namespace
}  // namespace drivertest
