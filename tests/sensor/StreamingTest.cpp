// The position stream: started by the first client connection and by waking with
// clients, stopped by the last disconnection, by sleep and by removal; and never a
// hang, however a stop meets a delivery in progress.
#include "SensorFixture.h"
#include "ThreadSupport.h"

#include "driver/Tracing.h"
#include "sensor/SentenceCallback.h"

#include <platform/Tracing.h>
#include <standin/TraceControl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace torven {
namespace {

using namespace std::chrono_literals;
using sensortest::SensorTest;

// A complete fix with its checksum, moving a little with i.
std::string pzxfi(int i) {
    char body[96];
    std::snprintf(body, sizeof body, "PZXFI,1235%02d.00,4807.%03d,N,01131.000,E,545.4,12.5",
                  i % 60, i % 1000);
    unsigned char sum = 0;
    for (const char* c = body; *c != '\0'; ++c) {
        sum ^= static_cast<unsigned char>(*c);
    }
    char sentence[112];
    std::snprintf(sentence, sizeof sentence, "$%s*%02X\r\n", body, sum);
    return sentence;
}

// What the position library and the sensor traced about the stream.
struct StreamTraces {
    int starts = 0;       // successful starts of the library
    int failedStarts = 0;
    int stops = 0;        // successful stops
    std::vector<USHORT> sensorMessages;

    bool saw(USHORT number) const {
        return std::find(sensorMessages.begin(), sensorMessages.end(), number) !=
               sensorMessages.end();
    }
};

LONG firstArgument(const standin::TraceRecord& record) {
    LONG value = 0;
    if (!record.arguments.empty() && record.arguments[0].size() == sizeof value) {
        std::memcpy(&value, record.arguments[0].data(), sizeof value);
    }
    return value;
}

class Streaming : public SensorTest {
protected:
    void SetUp() override {
        SensorTest::SetUp();
        registerTracing();
        ASSERT_EQ(standin::enableTraceProvider(traceControlGuid, TRACE_LEVEL_INFORMATION,
                                               traceFlagDriver),
                  static_cast<ULONG>(ERROR_SUCCESS));
        useSource({});
        makeSensor();
        standin::takeTraceRecords();
    }
    void TearDown() override {
        standin::setTraceListener({});
        if (sensor) {
            // No test connects more: a sensor that goes on taking disconnections has
            // lost its count, which fails here rather than looping until the time-out.
            constexpr int mostClients = 64;
            int disconnected = 0;
            while (SUCCEEDED(sensor->OnClientDisconnect(nullptr, nullptr))) {
                if (++disconnected > mostClients) {
                    ADD_FAILURE() << "the sensor takes disconnection after disconnection";
                    break;
                }
            }
        }
        sensor = nullptr;
        standin::disableTraceProvider(traceControlGuid);
        unregisterTracing();
        standin::takeTraceRecords();
        unsetenv("TORVEN_POSITION_SOURCE");
        SensorTest::TearDown();
    }

    // The library reads these lines from a capture file, once, as fast as it can,
    // and then stays started delivering nothing.
    void useSource(const std::vector<std::string>& lines) {
        const sensortest::fs::path capture = folder / "drive.nmea";
        std::ofstream out(capture, std::ios::binary | std::ios::trunc);
        for (const std::string& line : lines) {
            out << line;
        }
        setenv("TORVEN_POSITION_SOURCE", capture.c_str(), 1);
    }

    static StreamTraces traces() {
        StreamTraces seen;
        for (const standin::TraceRecord& record : standin::takeTraceRecords()) {
            if (record.messageGuid == traceMessageGuid(TraceUnit::PositionLibrary)) {
                if (record.messageNumber == 12) {
                    (firstArgument(record) == 1 ? seen.starts : seen.failedStarts)++;
                } else if (record.messageNumber == 13 && firstArgument(record) == 1) {
                    seen.stops++;
                }
            } else if (record.messageGuid == traceMessageGuid(TraceUnit::Sensor)) {
                seen.sensorMessages.push_back(record.messageNumber);
            }
        }
        return seen;
    }

    HRESULT connect() { return sensor->OnClientConnect(nullptr, nullptr); }
    HRESULT disconnect() { return sensor->OnClientDisconnect(nullptr, nullptr); }

    // A complete fix as the delivery thread would store it: the sensor is READY.
    void makeReady() {
        sensor->updateFromPzxfi(48.1173, 11.5167, 545.4, 123519.0, 12.5);
        ASSERT_EQ(sensor->state(), SENSOR_STATE_READY);
    }
    // A fix lacking its error radius after a complete one: INITIALIZING.
    void makeInitializing() {
        makeReady();
        sensor->updateFromPzxfi(48.1173, 11.5167, 545.4, 123519.0, NoValue);
        ASSERT_EQ(sensor->state(), SENSOR_STATE_INITIALIZING);
    }

    ULONG stateProperty() {
        PropVariant value;
        EXPECT_EQ(sensor->getPropertyValue(SENSOR_PROPERTY_STATE, value.put()), S_OK);
        return value->vt == VT_UI4 ? value->ulVal : ~0u;
    }
};

TEST_F(Streaming, FirstConnectionStartsAndLastDisconnectionStops) {
    ASSERT_EQ(connect(), S_OK);
    ASSERT_EQ(connect(), S_OK);
    StreamTraces seen = traces();
    EXPECT_EQ(seen.starts, 1) << "the second client must join the running stream";
    EXPECT_EQ(sensor->snapshot().portName, sensortest::adapterPath);

    ASSERT_EQ(disconnect(), S_OK);
    seen = traces();
    EXPECT_EQ(seen.stops, 0) << "a client is still connected";
    EXPECT_TRUE(seen.saw(44));

    ASSERT_EQ(disconnect(), S_OK);
    seen = traces();
    EXPECT_EQ(seen.stops, 1);
    EXPECT_TRUE(sensor->snapshot().portName.empty()) << "found again at the next start";

    EXPECT_EQ(disconnect(), E_UNEXPECTED);
    EXPECT_EQ(sensor->snapshot().clientCount, 0u);
    EXPECT_EQ(traces().stops, 0);
}

TEST_F(Streaming, ConnectionWithoutAnAdapterIsRefusedAndRetriedLater) {
    standin::setDeviceInterfaces({sensortest::modemNmeaPort()});
    EXPECT_EQ(connect(), E_FAIL);
    EXPECT_EQ(sensor->snapshot().clientCount, 0u);
    EXPECT_EQ(traces().starts, 0);

    standin::addDeviceInterface(sensortest::modemAdapter());
    EXPECT_EQ(connect(), S_OK);
    EXPECT_EQ(sensor->snapshot().clientCount, 1u);
    EXPECT_EQ(traces().starts, 1);
}

TEST_F(Streaming, FailedStartKeepsTheClientAndIsNotRetriedByTheNextOne) {
    unsetenv("TORVEN_POSITION_SOURCE");  // the library refuses to start without one
    EXPECT_EQ(connect(), S_OK);
    EXPECT_EQ(connect(), S_OK);
    const StreamTraces seen = traces();
    EXPECT_EQ(seen.failedStarts, 1);
    EXPECT_EQ(seen.starts, 0);
    EXPECT_TRUE(seen.saw(41));
    EXPECT_EQ(sensor->snapshot().clientCount, 2u);
}

// Sleep and removal with clients connected, from each state.
TEST_F(Streaming, SuspendAndStopLeaveTheStateTheyShould) {
    enum class Halt { suspend, stop };
    struct Case {
        const char* legend;
        Halt halt;
        SensorState before;
        SensorState after;
    } const cases[] = {
        {"suspend while ready", Halt::suspend, SENSOR_STATE_READY, SENSOR_STATE_INITIALIZING},
        {"suspend without data", Halt::suspend, SENSOR_STATE_NO_DATA, SENSOR_STATE_NO_DATA},
        {"suspend while initializing", Halt::suspend, SENSOR_STATE_INITIALIZING,
         SENSOR_STATE_INITIALIZING},
        {"stop while ready", Halt::stop, SENSOR_STATE_READY, SENSOR_STATE_NO_DATA},
        {"stop without data", Halt::stop, SENSOR_STATE_NO_DATA, SENSOR_STATE_NO_DATA},
        {"stop while initializing", Halt::stop, SENSOR_STATE_INITIALIZING,
         SENSOR_STATE_INITIALIZING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        sensor = nullptr;
        makeSensor();
        ASSERT_EQ(connect(), S_OK);
        if (c.before == SENSOR_STATE_READY) {
            makeReady();
        } else if (c.before == SENSOR_STATE_INITIALIZING) {
            makeInitializing();
        }
        traces();
        c.halt == Halt::suspend ? sensor->suspendStreaming() : sensor->stopStreaming();
        EXPECT_EQ(traces().stops, 1);
        EXPECT_EQ(sensor->state(), c.after);
        EXPECT_EQ(stateProperty(), static_cast<ULONG>(c.after));
        const LocationSensor::Snapshot seen = sensor->snapshot();
        EXPECT_TRUE(seen.portName.empty());
        EXPECT_EQ(seen.clientCount, 1u) << "clients stay connected through sleep";
        ASSERT_EQ(disconnect(), S_OK);
    }
}

TEST_F(Streaming, WithoutClientsPowerChangesTouchNothing) {
    makeReady();
    sensor->suspendStreaming();
    sensor->stopStreaming();
    sensor->resumeStreaming();
    const StreamTraces seen = traces();
    EXPECT_EQ(seen.starts + seen.failedStarts, 0);
    EXPECT_EQ(seen.stops, 0);
    EXPECT_TRUE(seen.saw(17));
    EXPECT_TRUE(seen.saw(18));
    EXPECT_TRUE(seen.saw(16));
    EXPECT_EQ(sensor->state(), SENSOR_STATE_READY);
}

// The adapter came back under another function while the device slept or was
// stopped: the next start looks the port up again.
TEST_F(Streaming, ResumeRestartsWithAPortFoundAfresh) {
    const std::wstring movedAdapter =
        L"\\\\?\\usb#vid_1234&pid_5678&mi_04#6&1a2b3c&0&0004#"
        L"{ad498944-762f-11d0-8dcb-00c04fc3358c}\\{0e6d4f1a-2b3c-4d5e-8f90-a1b2c3d4e5f6}";
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "after a stop" : "after a suspend");
        sensor = nullptr;
        makeSensor();
        standin::setDeviceInterfaces({sensortest::modemAdapter()});
        ASSERT_EQ(connect(), S_OK);
        stopped ? sensor->stopStreaming() : sensor->suspendStreaming();
        standin::setDeviceInterfaces({{GUID_NDIS_LAN_CLASS, movedAdapter, true, L""}});
        traces();
        sensor->resumeStreaming();
        EXPECT_EQ(traces().starts, 1);
        EXPECT_EQ(sensor->snapshot().portName, movedAdapter);
        ASSERT_EQ(disconnect(), S_OK);
    }
}

// Clients come and go while the device sleeps: its queue still takes their
// requests. Waking starts the library only when nothing started it since the sleep
// stopped it; either way one stream runs afterwards.
TEST_F(Streaming, WakingStartsOnlyAStreamThatIsStopped) {
    enum class Step { connect, disconnect };
    const struct {
        const char* legend;
        int clientsAtSleep;
        std::vector<Step> whileAsleep;
        int startsOnWaking;
    } cases[] = {
        {"the first client connects while asleep", 0, {Step::connect}, 0},
        {"the client leaves and another comes while asleep", 1, {Step::disconnect, Step::connect},
         0},
        {"a second client joins the suspended stream", 1, {Step::connect}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        sensor = nullptr;
        makeSensor();
        for (int i = 0; i < c.clientsAtSleep; ++i) {
            ASSERT_EQ(connect(), S_OK);
        }
        sensor->suspendStreaming();
        for (const Step step : c.whileAsleep) {
            ASSERT_EQ(step == Step::connect ? connect() : disconnect(), S_OK);
        }
        traces();

        sensor->resumeStreaming();
        const StreamTraces woken = traces();
        EXPECT_EQ(woken.starts, c.startsOnWaking);
        EXPECT_EQ(woken.failedStarts, 0) << "a running library was started again";
        EXPECT_FALSE(woken.saw(15));

        int connected = c.clientsAtSleep;
        for (const Step step : c.whileAsleep) {
            connected += step == Step::connect ? 1 : -1;
        }
        for (int i = 0; i < connected; ++i) {
            ASSERT_EQ(disconnect(), S_OK);
        }
        EXPECT_EQ(disconnect(), E_UNEXPECTED) << "no client is left";
        EXPECT_EQ(traces().stops, 1) << "one stream ran, and the last client stopped it";
    }
}

TEST_F(Streaming, ResumeWithoutAPortOrWithAFailingStartOnlyTraces) {
    ASSERT_EQ(connect(), S_OK);
    makeReady();
    sensor->suspendStreaming();
    traces();

    standin::clearDeviceInterfaces();
    sensor->resumeStreaming();
    StreamTraces seen = traces();
    EXPECT_TRUE(seen.saw(14));
    EXPECT_EQ(seen.starts + seen.failedStarts, 0);

    standin::setDeviceInterfaces({sensortest::modemAdapter()});
    unsetenv("TORVEN_POSITION_SOURCE");
    sensor->resumeStreaming();
    seen = traces();
    EXPECT_TRUE(seen.saw(15));
    EXPECT_EQ(seen.failedStarts, 1);
    EXPECT_EQ(sensor->state(), SENSOR_STATE_INITIALIZING) << "resuming changes no state";
}

// The sensor going while its library still delivers: the library is stopped first,
// so no delivery reaches freed memory, and then unloaded.
TEST_F(Streaming, DestructionStopsALibraryStillDelivering) {
    std::vector<std::string> drive;
    for (int i = 0; i < 20000; ++i) {
        drive.push_back(pzxfi(i));
    }
    useSource(drive);
    ASSERT_EQ(connect(), S_OK);
    ASSERT_EQ(traces().starts, 1);
    sensor = nullptr;  // the last reference, with the client still connected
    EXPECT_EQ(traces().stops, 1);
    EXPECT_EQ(LocationSensor::instance(), nullptr);
    onNmeaSentence(pzxfi(1).c_str());  // a late delivery finds no sensor
}

// The bad schedule: a delivery is on its way to the store when the last client
// disconnects. Stopping waits for that delivery, so the disconnection must not hold
// the lock the delivery needs.
TEST_F(Streaming, LastDisconnectionDuringADeliveryEndsWithoutAHang) {
    useSource({pzxfi(1), pzxfi(2)});
    std::mutex lock;
    std::condition_variable changed;
    bool delivering = false;
    pid_t disconnecting = 0;
    std::atomic<bool> heldOnce{false};
    // The framing traces each sentence before the update stores it: hold the first
    // delivery there until the disconnection waits in the library's stop.
    standin::setTraceListener([&](const standin::TraceRecord& record) {
        if (record.messageGuid != traceMessageGuid(TraceUnit::SentenceParsing) ||
            heldOnce.exchange(true)) {
            return;
        }
        std::unique_lock<std::mutex> hold(lock);
        delivering = true;
        changed.notify_all();
        changed.wait_for(hold, 10s, [&] { return disconnecting != 0; });
        const pid_t disconnector = disconnecting;
        hold.unlock();
        EXPECT_TRUE(threadsupport::waitUntilBlocked(disconnector, 5000ms));
    });
    ASSERT_EQ(connect(), S_OK);
    {
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return delivering; }));
    }
    // Deadlocked, the two threads would wait for each other for good.
    threadsupport::withinDeadline("the last disconnection during a delivery", 20s, [&] {
        {
            std::lock_guard<std::mutex> hold(lock);
            disconnecting = static_cast<pid_t>(gettid());
        }
        changed.notify_all();
        EXPECT_EQ(disconnect(), S_OK);
    });
    standin::setTraceListener({});
    EXPECT_EQ(traces().stops, 1);
}

// A library started by one sensor object delivers to whichever sensor the
// process-wide pointer names: after a device's release an old sensor may still be
// alive (a request still running holds it) while the next preparation's sensor is
// released in turn. That release must wait for a delivery in progress, not free the
// sensor under it.
TEST_F(Streaming, ReleasingTheNamedSensorWaitsForADeliveryStartedByAnother) {
    std::vector<std::string> drive;
    for (int i = 0; i < 20000; ++i) {
        drive.push_back(pzxfi(i));
    }
    useSource(drive);
    ASSERT_EQ(connect(), S_OK);  // this sensor's binding starts the library

    ComPtr<LocationSensor> named;
    ASSERT_EQ(LocationSensor::create(named), S_OK);
    ASSERT_EQ(named->initialize(sensortest::instanceId, device.get()), S_OK);
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    pid_t releasing = 0;
    std::atomic<int> seen{0};
    // The second delivery after the new sensor is named began with it: hold it until
    // the new sensor's last release waits for it.
    standin::setTraceListener([&](const standin::TraceRecord& record) {
        if (record.messageGuid != traceMessageGuid(TraceUnit::SentenceParsing) ||
            ++seen != 2) {
            return;
        }
        std::unique_lock<std::mutex> hold(lock);
        held = true;
        changed.notify_all();
        changed.wait_for(hold, 10s, [&] { return releasing != 0; });
        const pid_t releaser = releasing;
        hold.unlock();
        EXPECT_TRUE(threadsupport::waitUntilBlocked(releaser, 5000ms));
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return held; }));
    }
    threadsupport::withinDeadline("the release of the named sensor", 20s, [&] {
        {
            std::lock_guard<std::mutex> hold(lock);
            releasing = static_cast<pid_t>(gettid());
        }
        changed.notify_all();
        named = nullptr;  // waits for the held delivery, then destroys the sensor
    });
    standin::setTraceListener({});
    EXPECT_EQ(LocationSensor::instance(), nullptr);
    ASSERT_EQ(disconnect(), S_OK);
}

// Clients coming and going on several threads while sentences stream in and the
// device sleeps and wakes: no hang, the counters end at zero, the stream stopped.
TEST_F(Streaming, ClientsPowerAndDeliveriesTogether) {
    std::vector<std::string> drive;
    for (int i = 0; i < 3000; ++i) {
        drive.push_back(pzxfi(i));
    }
    useSource(drive);
    threadsupport::withinDeadline("clients, power and deliveries", 60s, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
                for (int round = 0; round < 40; ++round) {
                    if (SUCCEEDED(sensor->OnClientConnect(nullptr, nullptr))) {
                        sensor->OnClientSubscribeToEvents(nullptr, nullptr);
                        report();
                        sensor->OnClientUnsubscribeFromEvents(nullptr, nullptr);
                        EXPECT_EQ(sensor->OnClientDisconnect(nullptr, nullptr), S_OK);
                    }
                }
                CoUninitialize();
            });
        }
        threads.emplace_back([&] {
            for (int round = 0; round < 40; ++round) {
                sensor->suspendStreaming();
                sensor->resumeStreaming();
                if (round % 10 == 0) {
                    sensor->stopStreaming();
                }
            }
        });
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    const LocationSensor::Snapshot seen = sensor->snapshot();
    EXPECT_EQ(seen.clientCount, 0u);
    EXPECT_EQ(seen.subscriberCount, 0u);
    // The port name may be set: waking looks the port up also without clients.
    const StreamTraces traced = traces();
    EXPECT_EQ(traced.starts, traced.stops) << "every stream started was stopped";
}

}  // namespace
}  // namespace torven
