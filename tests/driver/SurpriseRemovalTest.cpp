// The modem unplugged in every phase of the device's life, with the concurrency the
// framework documents: surprise removal is not synchronised with the other Plug and
// Play and power callbacks, so it runs here on a thread of its own in the same
// instant as a preparation, a D0 entry, a stream with deliveries under way, a sleep
// or a release. Run under ThreadSanitizer too; every phase ends with nothing of the
// driver left and its module unloaded.
#include "DriverHostFixture.h"
#include "ThreadSupport.h"

#include <standin/Faults.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace drivertest {
namespace {

using threadsupport::Apartment;

const std::wstring sensorId = L"TorvenLocation";
constexpr int cyclesPerPhase = 40;
constexpr int clientsPerCycle = 2;
constexpr auto deadline = std::chrono::seconds(240);
constexpr auto deliveryWait = std::chrono::seconds(10);

// Ten fixes to every hundredth of a second of sentence time, paced in real time:
// the stream delivers for as long as a cycle lasts, and from its start again each
// time it is started.
std::vector<std::string> pacedDrive() {
    std::vector<std::string> lines{nmeaSentence("GPGSV,1,1,01,04,45,120,40")};
    for (int i = 0; i < 60000; ++i) {
        const int ms = i / 10 * 10;
        char body[96];
        std::snprintf(body, sizeof body,
                      "PZXFI,%02d%02d%02d.%03d,4807.%03d,N,01131.%03d,E,545.4,%.1f",
                      ms / 3600000 % 24, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, i % 1000,
                      i / 1000 % 1000, 10.0 + i % 7);
        lines.push_back(nmeaSentence(body));
    }
    return lines;
}

class Unplug : public DriverHostTest {
protected:
    void SetUp() override {
        DriverHostTest::SetUp();
        setenv("TORVEN_POSITION_PACE", "realtime", 1);
        useDrive(pacedDrive());
        // Loads the library, so that its deliveries can be counted from here on.
        closeGate();
        openGate();
        setHook(&Unplug::counted, this);
        baseline = standin::outstanding();
    }

    void TearDown() override {
        DriverHostTest::TearDown();
        unsetenv("TORVEN_POSITION_PACE");
    }

    static void counted(void* context) {
        static_cast<Unplug*>(context)->deliveries.fetch_add(1, std::memory_order_relaxed);
    }

    struct Session {
        ComPtr<IWDFFile> file;
        std::unique_ptr<standin::SensorClient> sensor;
    };

    std::unique_ptr<Session> connectedSession() {
        auto session = std::make_unique<Session>();
        EXPECT_EQ(host->createFile(session->file), S_OK);
        session->sensor = clientOn(*host, session->file.get());
        EXPECT_EQ(session->sensor->setEventCallback([](const standin::SensorEvent&) {}), S_OK);
        EXPECT_EQ(session->sensor->connect(sensorId), S_OK);
        EXPECT_EQ(session->sensor->subscribe(sensorId), S_OK);
        return session;
    }

    // Until the stream has delivered again; false when it does not within the limit.
    bool awaitDeliveries() {
        const long before = deliveries.load();
        const auto giveUp = std::chrono::steady_clock::now() + deliveryWait;
        while (deliveries.load() < before + 3) {
            if (std::chrono::steady_clock::now() > giveUp) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Runs phase on this thread and the surprise removal on another, both let go at
    // once; the removal waits offset microseconds first, so that across the cycles
    // it lands before, inside and after the phase's callback.
    void raceRemoval(const std::function<void()>& phase, int offset) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::thread unplug([&] {
            Apartment apartment;
            ready.fetch_add(1);
            while (!go.load()) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(offset));
            host->surpriseRemoval();
        });
        while (ready.load() != 1) {
        }
        go.store(true);
        phase();
        unplug.join();
    }

    // The removal's end as the framework makes it, the clients leaving after it, the
    // host stopped; then nothing of the driver may be left.
    void endCycle(std::vector<std::unique_ptr<Session>>& sessions) {
        EXPECT_EQ(host->releaseHardware(), S_OK);
        const long afterRelease = deliveries.load();
        for (std::unique_ptr<Session>& session : sessions) {
            (void)session->sensor->disconnect(sensorId);
            session->sensor.reset();
            host->closeFile(session->file);
        }
        sessions.clear();
        EXPECT_EQ(host->stop(), S_OK) << "the module could not be unloaded";
        host.reset();
        EXPECT_EQ(deliveries.load(), afterRelease) << "the stream delivered after release";
        const standin::Outstanding now = standin::outstanding();
        EXPECT_EQ(now.objects, baseline.objects) << "platform objects left";
        EXPECT_EQ(now.bstrs, baseline.bstrs) << "strings left";
        EXPECT_EQ(now.taskMemoryBlocks, baseline.taskMemoryBlocks) << "task memory left";
        EXPECT_EQ(now.handles, baseline.handles) << "handles left";
        EXPECT_FALSE(driverIsMapped()) << "the driver is still loaded";
    }

    void connectClients(std::vector<std::unique_ptr<Session>>& sessions) {
        for (int c = 0; c < clientsPerCycle; ++c) {
            sessions.push_back(connectedSession());
        }
    }

    standin::Outstanding baseline{};
    std::atomic<long> deliveries{0};
};

TEST_F(Unplug, InEveryPhaseOfTheDevicesLifeLeavesNothingBehind) {
    using Sessions = std::vector<std::unique_ptr<Session>>;
    // Each phase brings the device to just before its callback, then runs that
    // callback racing the removal.
    const auto preparedWithClients = [this](Sessions& sessions) {
        ASSERT_EQ(host->prepareHardware(), S_OK);
        ASSERT_EQ(host->enterD0(PowerActionNone), S_OK);
        connectClients(sessions);
    };
    const auto streaming = [this, preparedWithClients](Sessions& sessions) {
        preparedWithClients(sessions);
        ASSERT_TRUE(awaitDeliveries()) << "the stream did not start";
    };
    const struct Phase {
        const char* legend;
        std::function<void(Sessions&)> before;
        std::function<void()> during;
    } phases[] = {
        {"preparation", [](Sessions&) {},
         [this] { EXPECT_EQ(host->prepareHardware(), S_OK); }},
        {"D0 entry on waking, which starts the stream again",
         [this, preparedWithClients](Sessions& sessions) {
             preparedWithClients(sessions);
             ASSERT_EQ(host->exitD0(PowerActionSleep), S_OK);
         },
         [this] { EXPECT_EQ(host->enterD0(PowerActionSleep), S_OK); }},
        // The removal against the delivery thread alone.
        {"streaming, deliveries under way", streaming, [] {}},
        {"sleep, which stops the stream", streaming,
         [this] { EXPECT_EQ(host->exitD0(PowerActionSleep), S_OK); }},
        {"release, with the stream running", streaming,
         [this] { EXPECT_EQ(host->releaseHardware(), S_OK); }},
    };
    int removals = 0;
    threadsupport::withinDeadline("surprise removals", deadline, [&] {
        for (const Phase& phase : phases) {
            for (int cycle = 0; cycle < cyclesPerPhase && !HasFailure(); ++cycle) {
                SCOPED_TRACE(std::string(phase.legend) + ", cycle " + std::to_string(cycle));
                ASSERT_NO_FATAL_FAILURE(startHost());
                Sessions sessions;
                ASSERT_NO_FATAL_FAILURE(phase.before(sessions));
                raceRemoval(phase.during, cycle % 20 * 150);
                endCycle(sessions);
                ++removals;
            }
        }
    });
    std::printf("[ unplug   ] %d surprise removals across %zu phases, %ld deliveries\n", removals,
                std::size(phases), deliveries.load());
}

}  // namespace
}  // namespace drivertest
