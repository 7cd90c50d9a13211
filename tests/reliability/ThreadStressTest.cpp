// The hosted driver under load from every side: a drive streaming a thousand
// sentences a second (ten to each hundredth of a second of sentence time, paced in
// real time), eight client threads sharing a number of connect, subscribe, read,
// unsubscribe, disconnect cycles, and a power thread sleeping and waking the device;
// then surprise removal and release, cycle after cycle, with clients connected.
// A watchdog ends the program if any of it hangs.
//
// TORVEN_STRESS_CYCLES and TORVEN_STRESS_REMOVALS set the counts (CI runs two
// thousand cycles and a few dozen removals; tools/stress runs 10,000 and 1,000).
#include "DriverHostFixture.h"

#include <standin/Faults.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace drivertest {
namespace {

using Clock = std::chrono::steady_clock;
using standin::SensorEvent;

const std::wstring sensorId = L"TorvenLocation";
constexpr int clientThreads = 8;
constexpr auto disconnectLimit = std::chrono::milliseconds(100);
constexpr auto deadline = std::chrono::minutes(20);

long fromEnvironment(const char* name, long fallback) {
    const char* const value = std::getenv(name);
    return value == nullptr ? fallback : std::strtol(value, nullptr, 10);
}

// Runs body on a thread of its own; still running at the deadline, it is hung, and
// the program ends there, failing.
void withinDeadline(const char* what, std::function<void()> body) {
    std::packaged_task<void()> task(std::move(body));
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(deadline) != std::future_status::ready) {
        std::fprintf(stderr, "%s has not ended in time: hung\n", what);
        std::fflush(stderr);
        std::abort();
    }
    runner.join();
    done.get();
}

class Apartment {
public:
    Apartment() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    ~Apartment() { CoUninitialize(); }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
};

// A thousand fixes a second of sentence time, ten to each hundredth of a second (so
// that the pacing sleeps a hundred times a second, not a thousand), each moved from
// the last.
std::vector<std::string> millisecondDrive(long sentences) {
    std::vector<std::string> lines{nmeaSentence("GPGSV,1,1,01,04,45,120,40")};
    for (long i = 0; i < sentences; ++i) {
        const long ms = i / 10 * 10;
        char body[96];
        std::snprintf(body, sizeof body,
                      "PZXFI,%02ld%02ld%02ld.%03ld,4807.%03ld,N,01131.%03ld,E,545.4,%.1f",
                      ms / 3600000 % 24, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, i % 1000,
                      i / 1000 % 1000, 10.0 + static_cast<double>(i % 7));
        lines.push_back(nmeaSentence(body));
    }
    return lines;
}

class DriverStress : public DriverHostTest {
protected:
    void SetUp() override {
        DriverHostTest::SetUp();
        setenv("TORVEN_POSITION_PACE", "realtime", 1);
        useDrive(millisecondDrive(fromEnvironment("TORVEN_STRESS_SENTENCES", 120000)));
        // The library is loaded here, so that the deliveries can be counted.
        closeGate();
        openGate();
        setHook(&DriverStress::counted, this);
        baseline = standin::outstanding();
    }

    void TearDown() override {
        DriverHostTest::TearDown();
        unsetenv("TORVEN_POSITION_PACE");
    }

    static void counted(void* context) {
        static_cast<DriverStress*>(context)->deliveries.fetch_add(1, std::memory_order_relaxed);
    }

    struct Session {
        ComPtr<IWDFFile> file;
        std::unique_ptr<standin::SensorClient> sensor;
    };

    std::unique_ptr<Session> openSession(standin::FrameworkHost& on) {
        auto session = std::make_unique<Session>();
        EXPECT_EQ(on.createFile(session->file), S_OK);
        session->sensor = clientOn(on, session->file.get());
        EXPECT_EQ(session->sensor->setEventCallback([](const SensorEvent&) {}), S_OK);
        return session;
    }

    static void closeSession(standin::FrameworkHost& on, std::unique_ptr<Session>& session) {
        session->sensor.reset();
        on.closeFile(session->file);
        session.reset();
    }

    // A disconnect, timed; the longest so far is kept.
    HRESULT timedDisconnect(standin::SensorClient& sensor) {
        const auto begun = Clock::now();
        const HRESULT result = sensor.disconnect(sensorId);
        const long long took =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun).count();
        long long longest = longestDisconnectUs.load();
        while (took > longest && !longestDisconnectUs.compare_exchange_weak(longest, took)) {
        }
        return result;
    }

    // No delivery for a while: the stream has stopped.
    bool streamStopped() {
        const long before = deliveries.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return deliveries.load() == before;
    }

    void expectNothingLeft() {
        const standin::Outstanding now = standin::outstanding();
        EXPECT_EQ(now.objects, baseline.objects) << "platform objects left";
        EXPECT_EQ(now.bstrs, baseline.bstrs) << "strings left";
        EXPECT_EQ(now.taskMemoryBlocks, baseline.taskMemoryBlocks) << "task memory left";
        EXPECT_EQ(now.handles, baseline.handles) << "handles left";
        EXPECT_FALSE(driverIsMapped()) << "the driver is still loaded";
    }

    standin::Outstanding baseline{};
    std::atomic<long> deliveries{0};
    std::atomic<long long> longestDisconnectUs{0};
};

TEST_F(DriverStress, ClientCyclesWhileTheDriveStreamsAndTheDeviceSleeps) {
    const long cycles = fromEnvironment("TORVEN_STRESS_CYCLES", 2000);
    withinDeadline("clients, stream and power", [&] {
        startHost();
        ASSERT_EQ(host->prepareHardware(), S_OK);
        ASSERT_EQ(host->enterD0(PowerActionNone), S_OK);
        std::atomic<long> next{0};
        std::atomic<bool> clientsDone{false};
        std::atomic<long> sleeps{0};
        const auto begun = Clock::now();
        const long deliveredBefore = deliveries.load();
        std::vector<std::thread> threads;
        for (int t = 0; t < clientThreads; ++t) {
            threads.emplace_back([&] {
                Apartment apartment;
                ComPtr<IPortableDeviceKeyCollection> fields;
                ASSERT_EQ(CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr,
                                           CLSCTX_INPROC_SERVER, IID_IPortableDeviceKeyCollection,
                                           fields.putVoid()),
                          S_OK);
                ASSERT_EQ(fields->Add(SENSOR_DATA_TYPE_LATITUDE_DEGREES), S_OK);
                while (next.fetch_add(1) < cycles) {
                    std::unique_ptr<Session> session = openSession(*host);
                    standin::SensorClient& sensor = *session->sensor;
                    EXPECT_EQ(sensor.connect(sensorId), S_OK);
                    EXPECT_EQ(sensor.subscribe(sensorId), S_OK);
                    ComPtr<IPortableDeviceValues> values;
                    EXPECT_TRUE(SUCCEEDED(sensor.getDataFields(sensorId, fields.get(), values)));
                    EXPECT_EQ(sensor.unsubscribe(sensorId), S_OK);
                    EXPECT_EQ(timedDisconnect(sensor), S_OK);
                    closeSession(*host, session);
                }
            });
        }
        std::thread power([&] {
            while (!clientsDone.load()) {
                EXPECT_EQ(host->exitD0(PowerActionSleep), S_OK);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                EXPECT_EQ(host->enterD0(PowerActionSleep), S_OK);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                sleeps.fetch_add(1);
            }
        });
        for (std::thread& thread : threads) {
            thread.join();
        }
        const double seconds =
            std::chrono::duration<double>(Clock::now() - begun).count();
        const long delivered = deliveries.load() - deliveredBefore;
        clientsDone = true;
        power.join();

        ASSERT_EQ(host->releaseHardware(), S_OK);
        EXPECT_TRUE(streamStopped()) << "the position library still delivers after release";
        EXPECT_EQ(host->stop(), S_OK) << "the module could not be unloaded";
        host.reset();
        std::printf("[ stress   ] %ld client cycles on %d threads in %.1f s, %ld sleeps, "
                    "%.0f deliveries/s, longest disconnect %.1f ms\n",
                    cycles, clientThreads, seconds, sleeps.load(),
                    static_cast<double>(delivered) / seconds,
                    static_cast<double>(longestDisconnectUs.load()) / 1000.0);
    });
    expectNothingLeft();
    EXPECT_LE(longestDisconnectUs.load(),
              std::chrono::duration_cast<std::chrono::microseconds>(disconnectLimit).count())
        << "a disconnect took longer than 100 ms";
}

TEST_F(DriverStress, SurpriseRemovalAndReleaseWithClientsConnected) {
    const long removals = fromEnvironment("TORVEN_STRESS_REMOVALS", 30);
    withinDeadline("surprise removals", [&] {
        for (long cycle = 0; cycle < removals && !HasFailure(); ++cycle) {
            SCOPED_TRACE("removal " + std::to_string(cycle));
            startHost();
            ASSERT_EQ(host->prepareHardware(), S_OK);
            ASSERT_EQ(host->enterD0(PowerActionNone), S_OK);
            std::vector<std::unique_ptr<Session>> stayed;
            for (int c = 0; c < 3; ++c) {
                stayed.push_back(openSession(*host));
                EXPECT_EQ(stayed.back()->sensor->connect(sensorId), S_OK);
                EXPECT_EQ(stayed.back()->sensor->subscribe(sensorId), S_OK);
            }
            // Removal while the stream runs and a client keeps asking.
            std::atomic<bool> removed{false};
            std::thread asking([&] {
                Apartment apartment;
                ComPtr<IPortableDeviceValuesCollection> sensors;
                while (!removed.load()) {
                    (void)stayed[0]->sensor->supportedSensors(sensors);
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(cycle % 5));
            host->surpriseRemoval();
            EXPECT_EQ(host->releaseHardware(), S_OK);
            removed = true;
            asking.join();
            EXPECT_TRUE(streamStopped()) << "the position library still delivers after release";
            // The clients leave after the device went; each is answered at once.
            for (std::unique_ptr<Session>& session : stayed) {
                (void)timedDisconnect(*session->sensor);
                closeSession(*host, session);
            }
            EXPECT_EQ(host->stop(), S_OK) << "the module could not be unloaded";
            host.reset();
            expectNothingLeft();
        }
        std::printf("[ stress   ] %ld surprise removals, longest disconnect %.1f ms\n", removals,
                    static_cast<double>(longestDisconnectUs.load()) / 1000.0);
    });
    EXPECT_LE(longestDisconnectUs.load(),
              std::chrono::duration_cast<std::chrono::microseconds>(disconnectLimit).count())
        << "a disconnect took longer than 100 ms";
}

}  // namespace
}  // namespace drivertest
