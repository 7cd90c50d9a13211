// The sensor while sentences stream in on the delivery thread and other threads do
// what the framework's threads, the event worker and the power callbacks do beside
// it: read the data fields and properties, change the state, subscribe and
// unsubscribe. Built also with ThreadSanitizer, which must stay quiet. Every test
// body runs under a deadline, so that a deadlock fails the run instead of hanging
// it.
#include "NmeaText.h"
#include "SensorFixture.h"
#include "ThreadSupport.h"

#include "sensor/DataFieldCatalogue.h"
#include "sensor/SentenceCallback.h"

#include <platform/Kernel.h>
#include <standin/Idle.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace torven {
namespace {

// Far longer than any wait here takes, so that only a fault reaches it.
constexpr DWORD mustEndMs = 10000;
constexpr auto deadline = std::chrono::seconds(30);

using threadsupport::Apartment;

void withinDeadline(const char* what, std::function<void()> body) {
    threadsupport::withinDeadline(what, deadline, std::move(body));
}

ComPtr<IPortableDeviceValues> newValues() {
    ComPtr<IPortableDeviceValues> values;
    EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                               iidOf<IPortableDeviceValues>(), values.putVoid()),
              S_OK);
    return values;
}

using torven::testing::nmeaSentence;

// A proprietary fix at 48 degrees plus the given minutes north, 11 degrees 31
// minutes plus the given minutes east; an empty radius leaves the field empty.
std::string fix(double latitudeMinutes, double longitudeMinutes, const char* radius,
                const char* time = "123519.00", const char* altitude = "545.4") {
    char body[160];
    std::snprintf(body, sizeof(body), "PZXFI,%s,48%06.3f,N,011%06.3f,E,%s,%s", time,
                  latitudeMinutes, 31.0 + longitudeMinutes, altitude, radius);
    return nmeaSentence(body);
}

double degrees(int whole, double minutes) { return whole + minutes / 60.0; }

double storedReal(IPortableDeviceValues* values, const PROPERTYKEY& key) {
    PropVariant value;
    EXPECT_EQ(values->GetValue(key, value.put()), S_OK);
    EXPECT_EQ(value->vt, VT_R8);
    return value->vt == VT_R8 ? value->dblVal : NoValue;
}

FLOAT storedSingle(IPortableDeviceValues* values, const PROPERTYKEY& key) {
    PropVariant value;
    EXPECT_EQ(values->GetValue(key, value.put()), S_OK);
    EXPECT_EQ(value->vt, VT_R4);
    return value->vt == VT_R4 ? value->fltVal : 0.0f;
}

wchar_t sensorId[] = L"TorvenLocation";

class SensorThreads : public sensortest::SensorTest {
protected:
    void TearDown() override {
        if (sensor) {
            sensor->setEvents(nullptr, nullptr);
        }
        for (HANDLE event : {dataReady, stateChanged}) {
            if (event != nullptr) {
                EXPECT_TRUE(CloseHandle(event));
            }
        }
        sensortest::SensorTest::TearDown();
    }

    // A sensor with the device's two auto-reset events handed over, as hardware
    // preparation leaves it once the event worker runs.
    void makeSensorWithEvents() {
        ASSERT_NO_FATAL_FAILURE(makeSensor());
        dataReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        stateChanged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(dataReady, nullptr);
        ASSERT_NE(stateChanged, nullptr);
        sensor->setEvents(dataReady, stateChanged);
    }

    HANDLE dataReady = nullptr;
    HANDLE stateChanged = nullptr;
};

// One round of the stream: each sentence a delivery of its own, the fix last and
// always at a new position, the others with values that tell the rounds apart.
struct Round {
    std::string gga, rmc, gsa, pzxfi;
};

Round roundOf(int i) {
    char body[160];
    Round round;
    std::snprintf(body, sizeof(body),
                  "GPGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,%d.5,M,,", i);
    round.gga = nmeaSentence(body);
    std::snprintf(body, sizeof(body),
                  "GPRMC,123520.00,A,4807.040,N,01131.010,E,%d.25,054.8,020324,003.1,W", i);
    round.rmc = nmeaSentence(body);
    std::snprintf(body, sizeof(body), "GPGSA,A,3,04,05,09,12,24,29,,,,,,,%d.5,1.1,1.9", i % 50);
    round.gsa = nmeaSentence(body);
    round.pzxfi = fix(i * 0.001, i * 0.002, i % 2 == 0 ? "12.5" : "7.5");
    return round;
}

TEST_F(SensorThreads, DeliveryBesideReadersStateChangesAndSubscriptions) {
    ASSERT_NO_FATAL_FAILURE(makeSensorWithEvents());
    constexpr int rounds = 150;
    std::vector<Round> stream;
    for (int i = 1; i <= rounds; ++i) {
        stream.push_back(roundOf(i));
    }

    withinDeadline("the stream with readers beside it", [&] {
        std::atomic<bool> delivering{true};
        std::atomic<int> started{0};
        std::vector<std::thread> others;
        const auto untilDelivered = [&](auto step) {
            started.fetch_add(1);
            while (delivering.load()) {
                step();
            }
        };

        // The event worker's report and the class extension's data-field reads.
        others.emplace_back([&] {
            Apartment apartment;
            const ComPtr<IPortableDeviceValues> values = newValues();
            untilDelivered([&] {
                ASSERT_EQ(sensor->fillDataReport(values.get()), S_OK);
                DWORD count = 0;
                ASSERT_EQ(values->GetCount(&count), S_OK);
                ASSERT_EQ(count, dataFieldCount);
                for (const DataField& field : DataFieldCatalogue) {
                    PropVariant value;
                    ASSERT_EQ(values->GetValue(*field.key, value.put()), S_OK);
                    EXPECT_TRUE(value->vt == VT_EMPTY || value->vt == field.type)
                        << "a field of type " << value->vt;
                }
            });
        });
        // Property reads.
        others.emplace_back([&] {
            untilDelivered([&] {
                PropVariant state;
                ASSERT_EQ(sensor->getPropertyValue(SENSOR_PROPERTY_STATE, state.put()), S_OK);
                ASSERT_EQ(state->vt, VT_UI4);
                EXPECT_TRUE(state->ulVal == SENSOR_STATE_READY ||
                            state->ulVal == SENSOR_STATE_NO_DATA ||
                            state->ulVal == SENSOR_STATE_INITIALIZING)
                    << "state " << state->ulVal;
            });
        });
        // Sleep and removal, as the power callbacks move the state.
        others.emplace_back([&] {
            bool asleep = false;
            untilDelivered([&] {
                asleep = !asleep;
                const SensorState next = asleep ? SENSOR_STATE_INITIALIZING : SENSOR_STATE_NO_DATA;
                PropVariant value;
                PROPVARIANT* slot = value.put();
                slot->vt = VT_UI4;
                slot->ulVal = static_cast<ULONG>(next);
                EXPECT_EQ(sensor->setPropertyValue(SENSOR_PROPERTY_STATE, value.get()), S_OK);
                sensor->setState(next);
                std::this_thread::yield();
            });
        });
        // A client subscribing and unsubscribing, and diagnostics looking on.
        others.emplace_back([&] {
            untilDelivered([&] {
                EXPECT_EQ(sensor->OnClientSubscribeToEvents(nullptr, sensorId), S_OK);
                EXPECT_EQ(sensor->snapshot().subscriberCount, 1u);
                EXPECT_EQ(sensor->OnClientUnsubscribeFromEvents(nullptr, sensorId), S_OK);
            });
        });

        std::thread delivery([&] {
            while (started.load() < static_cast<int>(others.size())) {
                std::this_thread::yield();
            }
            for (const Round& round : stream) {
                onNmeaSentence(round.gga.c_str());
                onNmeaSentence(round.rmc.c_str());
                onNmeaSentence(round.gsa.c_str());
                onNmeaSentence(round.pzxfi.c_str());
            }
        });
        delivery.join();
        delivering = false;
        for (std::thread& other : others) {
            other.join();
        }
    });

    const LocationSensor::Snapshot seen = sensor->snapshot();
    EXPECT_EQ(seen.subscriberCount, 0u);
    EXPECT_EQ(seen.clientCount, 0u);
    const double latitude = degrees(48, rounds * 0.001);
    const double longitude = degrees(11, 31.0 + rounds * 0.002);
    EXPECT_DOUBLE_EQ(seen.lastReportedLatitude, latitude);
    EXPECT_DOUBLE_EQ(seen.lastReportedLongitude, longitude);
    EXPECT_EQ(seen.lastReportedErrorRadius, 12.5);

    const ComPtr<IPortableDeviceValues> fields = report();
    EXPECT_DOUBLE_EQ(storedReal(fields.get(), SENSOR_DATA_TYPE_LATITUDE_DEGREES), latitude);
    EXPECT_DOUBLE_EQ(storedReal(fields.get(), SENSOR_DATA_TYPE_LONGITUDE_DEGREES), longitude);
    EXPECT_EQ(storedReal(fields.get(), SENSOR_DATA_TYPE_ERROR_RADIUS_METERS), 12.5);
    EXPECT_EQ(storedReal(fields.get(), SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS), 545.4);
    EXPECT_EQ(storedReal(fields.get(), SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS), 545.4 + 150.5);
    EXPECT_EQ(storedSingle(fields.get(), SENSOR_DATA_TYPE_SPEED_KNOTS), 150.25f);
    EXPECT_EQ(storedSingle(fields.get(), SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION), 0.5f);
}

// What the consumer, standing in for the event worker, saw at each data-ready
// signal: the fix the report carried.
struct Notified {
    double latitude, longitude, errorRadius;
    bool operator==(const Notified& o) const {
        return latitude == o.latitude && longitude == o.longitude && errorRadius == o.errorRadius;
    }
};

struct Consumer {
    HANDLE dataReady;
    HANDLE stateChanged;
    HANDLE stop;
    LocationSensor* sensor;
    std::atomic<int> dataSignals{0};
    std::atomic<int> stateSignals{0};
    std::atomic<bool> timedOut{false};
    std::mutex mutex;
    std::vector<Notified> notified;
};

DWORD WINAPI consume(LPVOID parameter) {
    Consumer& consumer = *static_cast<Consumer*>(parameter);
    Apartment apartment;
    const ComPtr<IPortableDeviceValues> values = newValues();
    const HANDLE waits[] = {consumer.dataReady, consumer.stateChanged, consumer.stop};
    for (;;) {
        const DWORD woken = WaitForMultipleObjects(3, waits, FALSE, mustEndMs);
        if (woken == WAIT_OBJECT_0) {
            Notified seen{NoValue, NoValue, NoValue};
            if (SUCCEEDED(consumer.sensor->fillDataReport(values.get()))) {
                seen = {storedReal(values.get(), SENSOR_DATA_TYPE_LATITUDE_DEGREES),
                        storedReal(values.get(), SENSOR_DATA_TYPE_LONGITUDE_DEGREES),
                        storedReal(values.get(), SENSOR_DATA_TYPE_ERROR_RADIUS_METERS)};
            }
            {
                std::lock_guard<std::mutex> hold(consumer.mutex);
                consumer.notified.push_back(seen);
            }
            consumer.dataSignals.fetch_add(1);
        } else if (woken == WAIT_OBJECT_0 + 1) {
            consumer.stateSignals.fetch_add(1);
        } else {
            consumer.timedOut = woken != WAIT_OBJECT_0 + 2;
            return 0;
        }
    }
}

// In lockstep: after each delivery the consumer has woken for every signal it
// caused and waits again before the next one, so no two signals can merge in the
// auto-reset event and each count is exact.
TEST_F(SensorThreads, DataReadyOncePerChangedFixInLockstep) {
    ASSERT_NO_FATAL_FAILURE(makeSensorWithEvents());
    ASSERT_EQ(sensor->OnClientSubscribeToEvents(nullptr, sensorId), S_OK);

    const Notified a{degrees(48, 7.038), degrees(11, 31.0), 12.5};
    const Notified b{degrees(48, 7.100), degrees(11, 31.0), 12.5};
    const Notified c{degrees(48, 7.100), degrees(11, 31.2), 12.5};
    const Notified cNarrower{degrees(48, 7.100), degrees(11, 31.2), 7.5};
    const struct Step {
        const char* legend;
        std::string text;
        int dataSignals;   // so far
        int stateSignals;  // so far
    } steps[] = {
        {"the first fix: ready and new", fix(7.038, 0, "12.5"), 1, 1},
        {"the same fix later and higher", fix(7.038, 0, "12.5", "123520.00", "560.0"), 1, 1},
        {"a GGA elsewhere",
         nmeaSentence("GPGGA,123521.00,4900.000,N,01200.000,E,1,08,0.9,545.4,M,46.9,M,,"), 1, 1},
        {"the notified fix again after the GGA moved the store", fix(7.038, 0, "12.5"), 1, 1},
        {"moved north", fix(7.100, 0, "12.5"), 2, 1},
        {"moved east", fix(7.100, 0.2, "12.5"), 3, 1},
        {"only the error radius changed", fix(7.100, 0.2, "7.5"), 4, 1},
        {"the same again", fix(7.100, 0.2, "7.5"), 4, 1},
        {"no error radius: initialising", fix(7.100, 0.2, ""), 4, 2},
        {"the fix from before the loss: ready and new again", fix(7.100, 0.2, "7.5"), 5, 3},
    };
    const std::vector<Notified> expectedNotified = {a, b, c, cNarrower, cNarrower};

    Consumer consumer;
    consumer.dataReady = dataReady;
    consumer.stateChanged = stateChanged;
    consumer.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    consumer.sensor = sensor.get();
    ASSERT_NE(consumer.stop, nullptr);

    withinDeadline("the lockstep delivery", [&] {
        // Made by CreateThread, the consumer holds idle off until it first waits.
        const HANDLE thread = CreateThread(nullptr, 0, consume, &consumer, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.legend);
            onNmeaSentence(step.text.c_str());
            ASSERT_TRUE(standin::waitUntilIdle(mustEndMs));
            EXPECT_EQ(consumer.dataSignals.load(), step.dataSignals);
            EXPECT_EQ(consumer.stateSignals.load(), step.stateSignals);
        }
        EXPECT_TRUE(SetEvent(consumer.stop));
        EXPECT_EQ(WaitForSingleObject(thread, mustEndMs), WAIT_OBJECT_0);
        EXPECT_TRUE(CloseHandle(thread));
    });
    EXPECT_FALSE(consumer.timedOut.load()) << "the consumer waited in vain";
    EXPECT_TRUE(CloseHandle(consumer.stop));

    std::lock_guard<std::mutex> hold(consumer.mutex);
    ASSERT_EQ(consumer.notified.size(), expectedNotified.size());
    for (std::size_t i = 0; i < expectedNotified.size(); ++i) {
        SCOPED_TRACE("signal " + std::to_string(i + 1));
        EXPECT_DOUBLE_EQ(consumer.notified[i].latitude, expectedNotified[i].latitude);
        EXPECT_DOUBLE_EQ(consumer.notified[i].longitude, expectedNotified[i].longitude);
        EXPECT_EQ(consumer.notified[i].errorRadius, expectedNotified[i].errorRadius);
    }
    EXPECT_EQ(sensor->OnClientUnsubscribeFromEvents(nullptr, sensorId), S_OK);
}

}  // namespace
}  // namespace torven
