// The driver in the framework host with everything at once: clients connecting,
// subscribing, reading and leaving on the parallel queue while a drive streams in
// and the device sleeps and wakes; requests racing the release and the next
// preparation. Run under ThreadSanitizer too.
#include "DriverHostFixture.h"
#include "ThreadSupport.h"

#include "driver/Tracing.h"

#include <platform/Com.h>
#include <standin/TraceControl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace drivertest {
namespace {

using standin::SensorEvent;

const std::wstring sensorId = L"TorvenLocation";
constexpr HRESULT notReady = HRESULT_FROM_WIN32(ERROR_NOT_READY);
constexpr int clientThreads = 4;
// How long the threads keep at it; the sanitizers slow each round down, not this.
constexpr auto busyFor = std::chrono::milliseconds(1200);
// Far longer than the test takes even under ThreadSanitizer.
constexpr auto deadline = std::chrono::seconds(60);

using threadsupport::Apartment;

void withinDeadline(const char* what, std::function<void()> body) {
    threadsupport::withinDeadline(what, deadline, std::move(body));
}

// A few thousand fixes, each one moved from the last, and now and then one that has
// lost its error radius, so that the sensor also falls back to initializing.
std::vector<std::string> longDrive() {
    std::vector<std::string> lines{nmeaSentence("GPGSV,1,1,01,04,45,120,40")};
    for (int i = 0; i < 3000; ++i) {
        if (i % 97 == 96) {
            lines.push_back(nmeaSentence("PZXFI,123500.00,4807.000,N,01131.000,E,545.4,"));
        } else {
            lines.push_back(pzxfi(i, i, 10.0 + i % 7));
        }
    }
    return lines;
}

ComPtr<IPortableDeviceKeyCollection> keysOf(std::initializer_list<const PROPERTYKEY*> keys) {
    ComPtr<IPortableDeviceKeyCollection> made;
    EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER,
                               torven::iidOf<IPortableDeviceKeyCollection>(), made.putVoid()),
              S_OK);
    for (const PROPERTYKEY* key : keys) {
        EXPECT_EQ(made->Add(*key), S_OK);
    }
    return made;
}

class DriverThreads : public DriverHostTest {
protected:
    void SetUp() override {
        DriverHostTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        useDrive(longDrive());
        ASSERT_NO_FATAL_FAILURE(startHost());
        // Every message is written, from every thread.
        ASSERT_EQ(standin::enableTraceProvider(torven::traceControlGuid, TRACE_LEVEL_INFORMATION,
                                               torven::traceFlagDriver),
                  static_cast<ULONG>(ERROR_SUCCESS));
        ASSERT_EQ(host->prepareHardware(), S_OK);
        ASSERT_EQ(host->enterD0(PowerActionNone), S_OK);
    }

    void TearDown() override {
        DriverHostTest::TearDown();
        standin::takeTraceRecords();
    }

    // One client of its own: a file on the host and the sensor API over it.
    struct Session {
        ComPtr<IWDFFile> file;
        std::unique_ptr<standin::SensorClient> sensor;
        std::atomic<int> dataEvents{0};
    };

    std::unique_ptr<Session> openSession() {
        auto session = std::make_unique<Session>();
        EXPECT_EQ(host->createFile(session->file), S_OK);
        session->sensor = clientOn(*host, session->file.get());
        Session* const counted = session.get();
        EXPECT_EQ(session->sensor->setEventCallback([counted](const SensorEvent& event) {
            if (event.kind == SensorEvent::Kind::dataUpdated) {
                counted->dataEvents.fetch_add(1);
            }
        }),
                  S_OK);
        return session;
    }

    void closeSession(std::unique_ptr<Session>& session) {
        session->sensor.reset();
        host->closeFile(session->file);
        session.reset();
    }

    // Goes round once at least, and on until the time is up.
    static void runFor(std::chrono::steady_clock::time_point until,
                       const std::function<void()>& round) {
        do {
            round();
        } while (std::chrono::steady_clock::now() < until);
    }
};

TEST_F(DriverThreads, ClientsComeAndGoWhileTheDriveStreamsAndTheDeviceSleeps) {
    withinDeadline("clients, stream and power", [&] {
        std::vector<std::unique_ptr<Session>> stayed(clientThreads);
        const auto until = std::chrono::steady_clock::now() + busyFor;
        std::vector<std::thread> threads;
        for (int t = 0; t < clientThreads; ++t) {
            threads.emplace_back([&, t] {
                Apartment apartment;
                const ComPtr<IPortableDeviceKeyCollection> properties =
                    keysOf({&SENSOR_PROPERTY_STATE, &SENSOR_PROPERTY_FRIENDLY_NAME,
                            &SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID});
                const ComPtr<IPortableDeviceKeyCollection> fields = keysOf(
                    {&SENSOR_DATA_TYPE_LATITUDE_DEGREES, &SENSOR_DATA_TYPE_LONGITUDE_DEGREES,
                     &SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, &SENSOR_DATA_TYPE_TIMESTAMP});
                int round = 0;
                runFor(until, [&] {
                    std::unique_ptr<Session> session = openSession();
                    standin::SensorClient& sensor = *session->sensor;
                    EXPECT_EQ(sensor.connect(sensorId), S_OK);
                    EXPECT_EQ(sensor.subscribe(sensorId), S_OK);
                    ComPtr<IPortableDeviceValues> values;
                    EXPECT_TRUE(
                        SUCCEEDED(sensor.getProperties(sensorId, properties.get(), values)));
                    EXPECT_TRUE(values);
                    EXPECT_TRUE(
                        SUCCEEDED(sensor.getDataFields(sensorId, fields.get(), values)));
                    EXPECT_TRUE(values);
                    // Every other client leaves by itself; the rest by closing the file.
                    if (++round % 2 == 0) {
                        EXPECT_EQ(sensor.unsubscribe(sensorId), S_OK);
                        EXPECT_EQ(sensor.disconnect(sensorId), S_OK);
                    }
                    closeSession(session);
                });
                stayed[t] = openSession();
                EXPECT_EQ(stayed[t]->sensor->connect(sensorId), S_OK);
                EXPECT_EQ(stayed[t]->sensor->subscribe(sensorId), S_OK);
            });
        }
        threads.emplace_back([&] {
            runFor(until, [&] {
                EXPECT_EQ(host->exitD0(PowerActionSleep), S_OK);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                EXPECT_EQ(host->enterD0(PowerActionSleep), S_OK);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            });
        });
        while (std::chrono::steady_clock::now() < until) {
            standin::takeTraceRecords();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (std::thread& thread : threads) {
            thread.join();
        }

        // One more night: the wake replays the drive to every client that stayed.
        ASSERT_EQ(host->exitD0(PowerActionSleep), S_OK);
        std::vector<int> heard;
        for (const std::unique_ptr<Session>& session : stayed) {
            heard.push_back(session->dataEvents.load());
        }
        ASSERT_EQ(host->enterD0(PowerActionSleep), S_OK);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int t = 0; t < clientThreads; ++t) {
            while (stayed[t]->dataEvents.load() == heard[t] &&
                   std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_GT(stayed[t]->dataEvents.load(), heard[t]) << "client " << t << " heard nothing";
        }

        // The device goes with the clients still connected; they are told not ready.
        ASSERT_EQ(host->releaseHardware(), S_OK);
        ComPtr<IPortableDeviceValuesCollection> sensors;
        EXPECT_EQ(stayed[0]->sensor->supportedSensors(sensors), notReady);
        stayed.clear();
        EXPECT_EQ(host->stop(), S_OK) << "everything was given back, so the module may go";
        host.reset();
    });
    EXPECT_FALSE(driverIsMapped());
}

TEST_F(DriverThreads, RequestsRacingReleaseAndPreparationAllGetAnAnswer) {
    withinDeadline("requests across release and preparation", [&] {
        std::atomic<bool> cycling{true};
        std::vector<std::thread> threads;
        for (int t = 0; t < clientThreads; ++t) {
            threads.emplace_back([&] {
                Apartment apartment;
                const ComPtr<IPortableDeviceKeyCollection> fields =
                    keysOf({&SENSOR_DATA_TYPE_LATITUDE_DEGREES});
                std::unique_ptr<Session> session = openSession();
                standin::SensorClient& sensor = *session->sensor;
                // A connection change either reaches a class extension that is still
                // initialised, which may have forgotten the file since, or is refused.
                const auto changed = [&](HRESULT result) {
                    EXPECT_TRUE(result == S_OK || result == S_FALSE || result == E_UNEXPECTED ||
                                result == notReady)
                        << std::hex << result;
                };
                const auto read = [&](HRESULT result) {
                    EXPECT_TRUE(result == S_OK || result == notReady) << std::hex << result;
                };
                while (cycling.load()) {
                    changed(sensor.connect(sensorId));
                    changed(sensor.subscribe(sensorId));
                    ComPtr<IPortableDeviceValuesCollection> sensors;
                    read(sensor.supportedSensors(sensors));
                    ComPtr<IPortableDeviceValues> values;
                    read(sensor.getDataFields(sensorId, fields.get(), values));
                    changed(sensor.disconnect(sensorId));
                }
                closeSession(session);
            });
        }
        for (int cycle = 0; cycle < 20; ++cycle) {
            EXPECT_EQ(host->releaseHardware(), S_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(host->prepareHardware(), S_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            standin::takeTraceRecords();
        }
        cycling.store(false);
        for (std::thread& thread : threads) {
            thread.join();
        }

        // The last preparation serves as the first did.
        std::unique_ptr<Session> session = openSession();
        ComPtr<IPortableDeviceValuesCollection> sensors;
        EXPECT_EQ(session->sensor->supportedSensors(sensors), S_OK);
        closeSession(session);
        EXPECT_EQ(host->releaseHardware(), S_OK);
        EXPECT_EQ(host->stop(), S_OK);
        host.reset();
    });
    EXPECT_FALSE(driverIsMapped());
}

}  // namespace
}  // namespace drivertest
