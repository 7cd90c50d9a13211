// The hosted device from device add to release: what preparation brings up and what
// a failure at each step leaves, a preparation after a failed one, and what power
// transitions and removal do to the stream and to a subscribed client.
#include "DriverHostFixture.h"

#include "AllocationFaults.h"
#include "driver/Tracing.h"

#include <standin/Faults.h>
#include <standin/TraceControl.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <optional>

namespace drivertest {
namespace {

using torven::TraceUnit;
using Condition = std::function<bool(const standin::SensorEvent&)>;

const std::wstring sensorId = L"TorvenLocation";
const standin::Outstanding nothing{0, 0, 0, 0};

// A line that changes nothing, for the gate to hold, then three fixes.
const std::vector<std::string> drive = {nmeaSentence("GPGSV,1,1,01,04,45,120,40"), pzxfi(19, 38),
                                        pzxfi(20, 40), pzxfi(21, 42)};
const double lastFixLatitude = 48.0 + 7.042 / 60.0;

// What the driver traced since the last look, by unit and message number.
class Traced {
public:
    Traced() : records(standin::takeTraceRecords()) {}

    std::vector<USHORT> of(TraceUnit unit) const {
        std::vector<USHORT> numbers;
        for (const standin::TraceRecord& record : records) {
            if (record.messageGuid == torven::traceMessageGuid(unit)) {
                numbers.push_back(record.messageNumber);
            }
        }
        return numbers;
    }

    bool has(TraceUnit unit, USHORT number) const { return find(unit, number) != nullptr; }

    // The 32-bit argument of the first such message; none without one.
    std::optional<LONG> argument(TraceUnit unit, USHORT number) const {
        const standin::TraceRecord* const record = find(unit, number);
        LONG value = 0;
        if (record == nullptr || record->arguments.empty() ||
            record->arguments[0].size() != sizeof value) {
            return std::nullopt;
        }
        std::memcpy(&value, record->arguments[0].data(), sizeof value);
        return value;
    }

    // The position library's start and stop, each traced with its result.
    bool streamStarted() const { return argument(TraceUnit::PositionLibrary, 12) == 1; }
    bool streamStopped() const { return argument(TraceUnit::PositionLibrary, 13) == 1; }

private:
    const standin::TraceRecord* find(TraceUnit unit, USHORT number) const {
        for (const standin::TraceRecord& record : records) {
            if (record.messageGuid == torven::traceMessageGuid(unit) &&
                record.messageNumber == number) {
                return &record;
            }
        }
        return nullptr;
    }

    std::vector<standin::TraceRecord> records;
};

class Preparation : public DriverHostTest {
protected:
    void SetUp() override {
        DriverHostTest::SetUp();
        useDrive(drive);
    }

    void TearDown() override {
        DriverHostTest::TearDown();
        standin::takeTraceRecords();
    }

    // A host whose driver traces everything from here on.
    void startTracedHost() {
        startHost();
        ASSERT_TRUE(host);
        ASSERT_EQ(standin::enableTraceProvider(torven::traceControlGuid, TRACE_LEVEL_INFORMATION,
                                               torven::traceFlagDriver),
                  static_cast<ULONG>(ERROR_SUCCESS));
        standin::takeTraceRecords();
    }

    // Ends the host as the framework does; the driver must have given everything back.
    void stopHost() {
        openGate();
        clients.clear();
        if (host) {
            EXPECT_EQ(host->stop(), S_OK) << "the module could not be unloaded";
            host.reset();
        }
        EXPECT_FALSE(driverIsMapped());
        EXPECT_EQ(added(), nothing) << "something was not given back";
        standin::takeTraceRecords();
    }

    // Connects and subscribes the client while the gate holds the drive back, then
    // lets it run until the client has seen the sensor ready with the last fix.
    void subscribeAndDrive(Client& client) {
        closeGate();
        ASSERT_EQ(client.sensor->connect(sensorId), S_OK);
        ASSERT_EQ(client.sensor->subscribe(sensorId), S_OK);
        openGate();
        awaitEach(client, {isReady, hasLatitude(lastFixLatitude)});
    }

    // A prepared device in D0 whose one client has seen the whole drive: the sensor
    // is ready and its stream runs, delivering nothing more.
    Client* readyClient() {
        startTracedHost();
        if (!host) {
            return nullptr;
        }
        EXPECT_EQ(host->prepareHardware(), S_OK);
        EXPECT_EQ(host->enterD0(PowerActionNone), S_OK);
        Client& client = addClient();
        subscribeAndDrive(client);
        standin::takeTraceRecords();
        return &client;
    }

    static bool isReady(const standin::SensorEvent& event) {
        return isState(event, SENSOR_STATE_READY);
    }
    static bool isData(const standin::SensorEvent& event) {
        return event.kind == standin::SensorEvent::Kind::dataUpdated;
    }
    static Condition inState(SensorState state) {
        return [state](const standin::SensorEvent& event) { return isState(event, state); };
    }
    static Condition hasLatitude(double latitude) {
        return [latitude](const standin::SensorEvent& event) {
            return event.kind == standin::SensorEvent::Kind::dataUpdated &&
                   doubleOf(event.values.get(), SENSOR_DATA_TYPE_LATITUDE_DEGREES) == latitude;
        };
    }

    // Until each condition has been met by some event, in any order: the worker
    // posts data before a state change signalled with it.
    static void awaitEach(Client& client, std::vector<Condition> conditions) {
        while (!conditions.empty()) {
            const std::vector<standin::SensorEvent> seen =
                awaitEvent(client, [&conditions](const standin::SensorEvent& event) {
                    return std::any_of(conditions.begin(), conditions.end(),
                                       [&event](const Condition& met) { return met(event); });
                });
            const std::size_t before = conditions.size();
            for (const standin::SensorEvent& event : seen) {
                conditions.erase(std::remove_if(conditions.begin(), conditions.end(),
                                                [&event](const Condition& met) { return met(event); }),
                                 conditions.end());
            }
            if (conditions.size() == before) {
                return;  // the wait gave up, and said so
            }
        }
    }
};

using DeviceAdd = Preparation;
using Power = Preparation;

TEST_F(DeviceAdd, AnInstanceIdBeyondItsBufferFailsTheAddAndLeavesNothing) {
    const struct {
        const char* legend;
        std::size_t length;
        HRESULT expected;
    } cases[] = {
        {"1023 characters and the terminator fill the buffer", 1023, S_OK},
        {"1024 characters do not fit", 1024, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
    };
    const std::wstring path(modulePath.begin(), modulePath.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        standin::FrameworkHostOptions made = options();
        made.instanceId = std::wstring(c.length, L'7');
        EXPECT_EQ(standin::FrameworkHost::start(path, torven::CLSID_TorvenLocationDriver, made, host),
                  c.expected);
        EXPECT_EQ(static_cast<bool>(host), c.expected == S_OK);
        stopHost();
    }
}

// The stand-in's framework fails CreateDevice only when it runs out of memory, so
// every allocation of a start is failed in turn, CreateDevice's among them.
TEST_F(DeviceAdd, AnAllocationFailingAnywhereInAStartFailsItAndLeavesNothing) {
    // Held across the sweep so that tracing can be on before device add; that nothing
    // is left then shows in its DllCanUnloadNow instead of in an unload.
    LoadedDriver driver;
    ASSERT_TRUE(driver.loaded());
    ASSERT_EQ(standin::enableTraceProvider(torven::traceControlGuid, TRACE_LEVEL_INFORMATION,
                                           torven::traceFlagDriver),
              static_cast<ULONG>(ERROR_SUCCESS));
    const std::wstring path(modulePath.begin(), modulePath.end());
    // Short enough to be copied without an allocation: the stand-in's framework
    // objects copy the instance identifier and the store folder where a failed
    // allocation ends the process.
    standin::FrameworkHostOptions made;
    made.instanceId = L"A\\1";
    bool deviceObjectFailed = false;
    bool createDeviceFailed = false;
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
        standin::takeTraceRecords();
        std::unique_ptr<standin::FrameworkHost> started;
        torven::testing::failAllocation(nth);
        const HRESULT result =
            standin::FrameworkHost::start(path, torven::CLSID_TorvenLocationDriver, made, started);
        const bool struck = torven::testing::disarmAllocationFailure();
        const Traced traced;
        if (SUCCEEDED(result)) {
            // What failed was made do without (an event, a trace record).
            ASSERT_TRUE(started);
            EXPECT_EQ(started->stop(), S_OK);
            started.reset();
        } else {
            EXPECT_FALSE(started);
            EXPECT_TRUE(result == E_OUTOFMEMORY ||
                        result == HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY))
                << std::hex << result;
            deviceObjectFailed = deviceObjectFailed || traced.has(TraceUnit::Device, 18);
            const std::optional<LONG> created = traced.argument(TraceUnit::Device, 20);
            if (created && FAILED(*created)) {
                createDeviceFailed = true;
                EXPECT_EQ(result, *created) << "device add answers what CreateDevice answered";
            }
        }
        EXPECT_EQ(driver.canUnloadNow(), S_OK) << "an object of the driver is left";
        EXPECT_EQ(added(), nothing) << "something was not given back";
        if (!struck) {
            break;  // every allocation of a start has failed once
        }
        ASSERT_LT(nth, 1000) << "the start never got through";
    }
    EXPECT_TRUE(deviceObjectFailed) << "the device object's allocation was never failed";
    EXPECT_TRUE(createDeviceFailed) << "CreateDevice never failed";
}

TEST_F(Preparation, WithoutAnInstanceIdOrAnEventNothingIsPrepared) {
    const struct {
        const char* legend;
        const wchar_t* instanceId;  // null: the fixture's
        unsigned failedEvent;       // nth event made at device add that is missing; 0 none
    } cases[] = {
        {"an empty instance identifier", L"", 0},
        {"no data-ready event", nullptr, 1},
        {"no state-changed event", nullptr, 2},
        {"no stop event", nullptr, 3},
    };
    const std::wstring path(modulePath.begin(), modulePath.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        standin::FrameworkHostOptions made = options();
        if (c.instanceId != nullptr) {
            made.instanceId = c.instanceId;
        }
        standin::failEventCreation(c.failedEvent);
        ASSERT_EQ(standin::FrameworkHost::start(path, torven::CLSID_TorvenLocationDriver, made, host),
                  S_OK)
            << "device add does not mind";
        standin::clearFaults();
        EXPECT_EQ(host->prepareHardware(), E_UNEXPECTED);
        Client& client = addClient();
        EXPECT_EQ(client.sensor->connect(sensorId), E_UNEXPECTED) << "no queue was made";
        EXPECT_EQ(host->prepareHardware(), E_UNEXPECTED) << "nor on a second try";
        EXPECT_EQ(host->releaseHardware(), S_OK);
        stopHost();
    }
}

TEST_F(Preparation, ALaterFailureStartsTheDeviceWithoutASensorUntilItIsPreparedAgain) {
    const struct {
        const char* legend;
        std::function<void()> fail;
        USHORT deviceError;   // what the device traced for the step that failed
        bool releaseBetween;  // the framework releases the hardware before preparing again
    } cases[] = {
        {"the position library is missing", [] { standin::failLoadLibrary(1); }, 28, true},
        {"the position library lacks an entry point", [] { standin::failGetProcAddress(1); }, 28,
         true},
        {"the sensor's key container",
         [] { standin::failCreateInstance(CLSID_PortableDeviceKeyCollection, 1); }, 28, true},
        {"the sensor's value container",
         [] { standin::failCreateInstance(CLSID_PortableDeviceValues, 1); }, 28, true},
        {"the persistent identifier cannot be read", [] { standin::failPropertyStoreRead(1); },
         28, true},
        {"the class extension",
         [] { standin::failCreateInstance(CLSID_SensorClassExtension, 1); }, 29, true},
        {"the class extension, prepared again without a release",
         [] { standin::failCreateInstance(CLSID_SensorClassExtension, 1); }, 29, false},
        {"the class extension refuses the sensor",
         [] { standin::failClassExtensionInitialize(1); }, 31, true},
        {"the worker thread", [] { standin::failThreadCreation(1); }, 32, true},
        {"the worker thread, prepared again without a release",
         [] { standin::failThreadCreation(1); }, 32, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_NO_FATAL_FAILURE(startTracedHost());
        c.fail();
        EXPECT_EQ(host->prepareHardware(), S_OK);
        standin::clearFaults();
        EXPECT_TRUE(Traced().has(TraceUnit::Device, c.deviceError)) << "failed somewhere else";
        Client& client = addClient();
        const HRESULT refused = client.sensor->connect(sensorId);
        EXPECT_TRUE(FAILED(refused)) << "a client reached a sensor";
        EXPECT_NE(refused, E_UNEXPECTED) << "no queue was made";

        // The failure left no stop signal behind: the next worker runs and posts.
        if (c.releaseBetween) {
            EXPECT_EQ(host->releaseHardware(), S_OK);
        }
        EXPECT_EQ(host->prepareHardware(), S_OK);
        ASSERT_TRUE(standin::waitUntilIdle(2000));
        ASSERT_FALSE(Traced().has(TraceUnit::Device, 15)) << "the new worker stopped at once";
        subscribeAndDrive(client);
        stopHost();
    }
}

TEST_F(Preparation, ASecondPreparationWithoutAReleaseStartsAfresh) {
    Client* const ready = readyClient();
    ASSERT_NE(ready, nullptr);
    Client& client = *ready;
    // The old sensor goes while its stream runs; its class extension forgets the client.
    EXPECT_EQ(host->prepareHardware(), S_OK);
    client.log->takeAll();
    subscribeAndDrive(client);
    EXPECT_EQ(host->releaseHardware(), S_OK);
    stopHost();
}

TEST_F(Preparation, ReleaseTwiceIsHarmless) {
    const struct {
        const char* legend;
        bool prepared;
        bool streaming;
    } cases[] = {
        {"never prepared", false, false},
        {"prepared", true, false},
        {"prepared with a client streaming", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_NO_FATAL_FAILURE(startTracedHost());
        Client& client = addClient();
        if (c.prepared) {
            EXPECT_EQ(host->prepareHardware(), S_OK);
        }
        if (c.streaming) {
            subscribeAndDrive(client);
        }
        EXPECT_EQ(host->releaseHardware(), S_OK);
        EXPECT_EQ(host->releaseHardware(), S_OK);
        EXPECT_EQ(host->prepareHardware(), S_OK) << "and the device can be prepared again";
        client.log->takeAll();
        subscribeAndDrive(client);
        stopHost();
    }
}

TEST_F(Power, OnlySleepAndHibernationSuspendAndResumeTheStream) {
    const struct {
        const char* legend;
        POWER_ACTION action;
        bool sleeps;
    } cases[] = {
        {"sleep", PowerActionSleep, true},
        {"hibernation", PowerActionHibernate, true},
        {"no system action", PowerActionNone, false},
        {"shutdown", PowerActionShutdown, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        Client* const ready = readyClient();
        ASSERT_NE(ready, nullptr);
        Client& client = *ready;

        ASSERT_EQ(host->exitD0(c.action), S_OK);
        if (c.sleeps) {
            EXPECT_TRUE(Traced().streamStopped());
            SCOPED_TRACE("the state change to initializing");
            awaitEvent(client, inState(SENSOR_STATE_INITIALIZING));
        } else {
            EXPECT_FALSE(Traced().streamStopped()) << "the stream runs on";
            // Suspended the one way that does, to see what waking does.
            ASSERT_EQ(host->exitD0(PowerActionSleep), S_OK);
            awaitEvent(client, inState(SENSOR_STATE_INITIALIZING));
        }

        client.log->takeAll();
        ASSERT_EQ(host->enterD0(c.action), S_OK);
        if (c.sleeps) {
            // The drive again from its start: its first fixes are new once more.
            SCOPED_TRACE("a fix after waking");
            awaitEach(client, {isReady, isData});
        } else {
            EXPECT_FALSE(Traced().streamStarted()) << "the stream stays suspended";
        }
        stopHost();
    }
}

// The device's queue is not power-managed: a client may connect while the device
// sleeps, and its connection starts the stream. The wake leaves that stream alone.
TEST_F(Power, AStreamAClientStartedDuringSleepIsNotStartedAgainOnWaking) {
    ASSERT_NO_FATAL_FAILURE(startTracedHost());
    ASSERT_EQ(host->prepareHardware(), S_OK);
    ASSERT_EQ(host->enterD0(PowerActionNone), S_OK);
    ASSERT_EQ(host->exitD0(PowerActionSleep), S_OK);
    Client& client = addClient();
    closeGate();
    ASSERT_EQ(client.sensor->connect(sensorId), S_OK);
    ASSERT_EQ(client.sensor->subscribe(sensorId), S_OK);
    EXPECT_TRUE(Traced().streamStarted()) << "the connection starts the stream";

    ASSERT_EQ(host->enterD0(PowerActionSleep), S_OK);
    const Traced woken;
    EXPECT_TRUE(woken.has(TraceUnit::Device, 36));
    EXPECT_FALSE(woken.has(TraceUnit::PositionLibrary, 12)) << "the stream was started again";
    EXPECT_FALSE(woken.has(TraceUnit::Sensor, 15));

    openGate();
    awaitEach(client, {isReady, hasLatitude(lastFixLatitude)});
    stopHost();
}

// A query-remove or query-stop leaves the stream running, since Windows may still
// cancel it; the removal or stop it announced, leaving D0 for good, stops it. A
// surprise removal stops it at once.
TEST_F(Power, RemovalStopsTheStreamAndTheSensorHasNoData) {
    using Call = std::function<HRESULT(standin::FrameworkHost&)>;
    const Call finalD0Exit = [](standin::FrameworkHost& on) {
        return on.exitD0(PowerActionNone, WdfPowerDeviceD3Final);
    };
    const struct {
        const char* legend;
        Call query;  // none for a surprise removal
        Call remove;
    } cases[] = {
        {"query-remove, then the removal",
         [](standin::FrameworkHost& on) { return on.queryRemove(); }, finalD0Exit},
        {"query-stop, then the stop", [](standin::FrameworkHost& on) { return on.queryStop(); },
         finalD0Exit},
        {"surprise removal", nullptr,
         [](standin::FrameworkHost& on) {
             on.surpriseRemoval();
             return S_OK;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        Client* const ready = readyClient();
        ASSERT_NE(ready, nullptr);
        Client& client = *ready;
        if (c.query) {
            EXPECT_EQ(c.query(*host), S_OK);
            EXPECT_FALSE(Traced().streamStopped()) << "stopped before the query was settled";
        }
        EXPECT_EQ(c.remove(*host), S_OK);
        EXPECT_TRUE(Traced().streamStopped());
        awaitEvent(client, inState(SENSOR_STATE_NO_DATA));
        EXPECT_EQ(host->releaseHardware(), S_OK);
        stopHost();
    }
}

// Windows cancels a query it was granted (a vetoed disable, an update backing out)
// without a word to the driver. The clients still connected go on receiving what
// the modem sends: here the fixes the gate held back during the query.
TEST_F(Power, ACancelledQueryLeavesTheStreamToItsClients) {
    const struct {
        const char* legend;
        std::function<HRESULT(standin::FrameworkHost&)> query;
        std::function<void(standin::FrameworkHost&)> cancel;
    } cases[] = {
        {"query-remove", [](standin::FrameworkHost& on) { return on.queryRemove(); },
         [](standin::FrameworkHost& on) { on.cancelQueryRemove(); }},
        {"query-stop", [](standin::FrameworkHost& on) { return on.queryStop(); },
         [](standin::FrameworkHost& on) { on.cancelQueryStop(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_NO_FATAL_FAILURE(startTracedHost());
        ASSERT_EQ(host->prepareHardware(), S_OK);
        ASSERT_EQ(host->enterD0(PowerActionNone), S_OK);
        Client& client = addClient();
        closeGate();
        ASSERT_EQ(client.sensor->connect(sensorId), S_OK);
        ASSERT_EQ(client.sensor->subscribe(sensorId), S_OK);
        // Query and cancel while the gate holds the fixes. A query that stopped the
        // stream would wait there for the delivery the gate holds: the gate opens
        // for it, late, and the test says so.
        std::future<HRESULT> queried = std::async(std::launch::async, [&] {
            const HRESULT answer = c.query(*host);
            c.cancel(*host);
            return answer;
        });
        if (queried.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the query waited for the stream";
            openGate();
        }
        EXPECT_EQ(queried.get(), S_OK);
        openGate();
        SCOPED_TRACE("the fixes after the cancelled query");
        awaitEach(client, {isReady, hasLatitude(lastFixLatitude)});
        stopHost();
    }
}

TEST_F(Power, WithoutASensorPowerAndRemovalCallbacksOnlyTrace) {
    const struct {
        const char* legend;
        std::function<HRESULT(standin::FrameworkHost&)> call;
        std::vector<USHORT> deviceMessages;
        USHORT sensorMessage;  // what a sensor without clients traces; 0 nothing
    } callbacks[] = {
        {"D0 entry waking from sleep",
         [](standin::FrameworkHost& on) { return on.enterD0(PowerActionSleep); }, {35, 36}, 16},
        {"D0 entry waking from hibernation",
         [](standin::FrameworkHost& on) { return on.enterD0(PowerActionHibernate); }, {35, 36},
         16},
        {"D0 entry with no system action",
         [](standin::FrameworkHost& on) { return on.enterD0(PowerActionNone); }, {35}, 0},
        {"D0 exit for sleep",
         [](standin::FrameworkHost& on) { return on.exitD0(PowerActionSleep); }, {38, 39}, 17},
        {"D0 exit for hibernation",
         [](standin::FrameworkHost& on) { return on.exitD0(PowerActionHibernate); }, {38, 39},
         17},
        {"D0 exit for shutdown",
         [](standin::FrameworkHost& on) { return on.exitD0(PowerActionShutdown); }, {38}, 0},
        // The queries leave the stream alone, whatever the sensor.
        {"query-remove", [](standin::FrameworkHost& on) { return on.queryRemove(); }, {41}, 0},
        {"query-stop", [](standin::FrameworkHost& on) { return on.queryStop(); }, {42}, 0},
        // After the queries above: the removal they announced.
        {"D0 exit to D3Final after a query",
         [](standin::FrameworkHost& on) {
             return on.exitD0(PowerActionNone, WdfPowerDeviceD3Final);
         },
         {38}, 18},
        {"surprise removal",
         [](standin::FrameworkHost& on) {
             on.surpriseRemoval();
             return S_OK;
         },
         {43}, 18},
    };
    const struct {
        const char* legend;
        std::function<void()> reach;
        bool sensor;
    } states[] = {
        {"never prepared", [] {}, false},
        {"released",
         [this] {
             EXPECT_EQ(host->prepareHardware(), S_OK);
             EXPECT_EQ(host->releaseHardware(), S_OK);
         },
         false},
        {"prepared without a class extension",
         [this] {
             standin::failCreateInstance(CLSID_SensorClassExtension, 1);
             EXPECT_EQ(host->prepareHardware(), S_OK);
             standin::clearFaults();
         },
         false},
        // For comparison: what a sensor there would have traced.
        {"prepared, no client", [this] { EXPECT_EQ(host->prepareHardware(), S_OK); }, true},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.legend);
        ASSERT_NO_FATAL_FAILURE(startTracedHost());
        state.reach();
        standin::takeTraceRecords();
        for (const auto& callback : callbacks) {
            SCOPED_TRACE(callback.legend);
            EXPECT_EQ(callback.call(*host), S_OK);
            const Traced traced;
            EXPECT_EQ(traced.of(TraceUnit::Device), callback.deviceMessages);
            EXPECT_TRUE(traced.of(TraceUnit::PositionLibrary).empty());
            const std::vector<USHORT> sensorMessages = traced.of(TraceUnit::Sensor);
            if (!state.sensor || callback.sensorMessage == 0) {
                EXPECT_TRUE(sensorMessages.empty());
            } else {
                EXPECT_NE(std::find(sensorMessages.begin(), sensorMessages.end(),
                                    callback.sensorMessage),
                          sensorMessages.end());
            }
        }
        stopHost();
    }
}

}  // namespace
}  // namespace drivertest
