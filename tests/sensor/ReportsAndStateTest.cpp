// The sensor state and the two signals as the proprietary fix sentence drives them,
// the data report, and the locked accessors of the property and key containers.
#include "NmeaText.h"
#include "SensorFixture.h"

#include "sensor/SentenceCallback.h"

#include <standin/Faults.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace torven {
namespace {

using sensortest::SensorTest;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// What decides a report: position and error radius. Altitude and time do not.
struct Fix {
    double latitude;
    double longitude;
    double errorRadius;
};
const Fix here{48.1173, 11.5167, 12.5};
const Fix north{48.1174, 11.5167, 12.5};
const Fix east{48.1173, 11.5168, 12.5};
const Fix sharper{48.1173, 11.5167, 8.0};
const Fix nanLatitude{nan, 11.5167, 12.5};
const Fix noLatitude{NoValue, 11.5167, 12.5};
const Fix noLongitude{48.1173, NoValue, 12.5};
const Fix noErrorRadius{48.1173, 11.5167, NoValue};
const Fix nothing{NoValue, NoValue, NoValue};

void pzxfi(LocationSensor& sensor, const Fix& fix, double altitude = 545.4,
           double utcTime = 123519.0) {
    sensor.updateFromPzxfi(fix.latitude, fix.longitude, altitude, utcTime, fix.errorRadius);
}

// Exact, except that a NaN matches a NaN.
bool sameReal(double actual, double expected) {
    return std::isnan(expected) ? std::isnan(actual) : actual == expected;
}

// Takes the signal, if there is one: the events reset themselves.
bool signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// A sensor and the two auto-reset events the device would own.
class SensorSignals : public SensorTest {
protected:
    void SetUp() override {
        SensorTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        dataReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        stateChanged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(dataReady, nullptr);
        ASSERT_NE(stateChanged, nullptr);
    }
    void TearDown() override {
        if (sensor) {
            sensor->setEvents(nullptr, nullptr);
        }
        if (dataReady != nullptr) {
            CloseHandle(dataReady);
        }
        if (stateChanged != nullptr) {
            CloseHandle(stateChanged);
        }
        SensorTest::TearDown();
    }

    // A new sensor holding the events, with or without a subscriber.
    void sensorWithEvents(bool subscribed) {
        sensor = nullptr;
        makeSensor();
        sensor->setEvents(dataReady, stateChanged);
        if (subscribed) {
            ASSERT_EQ(sensor->OnClientSubscribeToEvents(nullptr, nullptr), S_OK);
        }
    }

    // The state as its mirror and its property both tell it.
    void expectState(SensorState expected) {
        EXPECT_EQ(sensor->state(), expected) << "the state mirror";
        PropVariant property;
        ASSERT_EQ(sensor->getPropertyValue(SENSOR_PROPERTY_STATE, property.put()), S_OK);
        ASSERT_EQ(property->vt, VT_UI4) << "the state property's type";
        EXPECT_EQ(property->ulVal, static_cast<ULONG>(expected)) << "the state property";
    }

    void takeSignals() {
        signalled(dataReady);
        signalled(stateChanged);
    }

    void expectSignals(bool data, bool state) {
        EXPECT_EQ(signalled(dataReady), data) << "data ready";
        EXPECT_EQ(signalled(stateChanged), state) << "state changed";
    }

    // The fix the sensor last told of; null: none.
    void expectRemembered(const Fix* expected) {
        const LocationSensor::Snapshot seen = sensor->snapshot();
        const Fix none{NoValue, NoValue, NoValue};
        const Fix& fix = expected != nullptr ? *expected : none;
        EXPECT_TRUE(sameReal(seen.lastReportedLatitude, fix.latitude)) << "last latitude";
        EXPECT_TRUE(sameReal(seen.lastReportedLongitude, fix.longitude)) << "last longitude";
        EXPECT_TRUE(sameReal(seen.lastReportedErrorRadius, fix.errorRadius)) << "last error radius";
    }

    HANDLE dataReady = nullptr;
    HANDLE stateChanged = nullptr;
};

// How each case reaches its first state.
enum class From { NoData, Ready, Initializing, ReadyOnNan };

void reach(LocationSensor& sensor, From from) {
    switch (from) {
        case From::NoData:
            break;
        case From::Ready:
            pzxfi(sensor, here);
            break;
        case From::Initializing:
            pzxfi(sensor, here);
            pzxfi(sensor, noErrorRadius);
            break;
        case From::ReadyOnNan:
            pzxfi(sensor, nanLatitude);
            break;
    }
}

TEST_F(SensorSignals, TheFixSentenceMovesTheStateAndTellsOfNewFixes) {
    const struct {
        const char* legend;
        From from;
        void (*sentence)(LocationSensor&);
        SensorState to;
        bool dataSignal;
        bool stateSignal;
        const Fix* remembered;
    } cases[] = {
        {"no data, a complete fix", From::NoData, [](LocationSensor& s) { pzxfi(s, here); },
         SENSOR_STATE_READY, true, true, &here},
        {"no data, a NaN latitude is a value", From::NoData,
         [](LocationSensor& s) { pzxfi(s, nanLatitude); }, SENSOR_STATE_READY, true, true,
         &nanLatitude},
        {"initializing, the fix told of before it was lost", From::Initializing,
         [](LocationSensor& s) { pzxfi(s, here); }, SENSOR_STATE_READY, true, true, &here},
        {"ready, the same fix", From::Ready, [](LocationSensor& s) { pzxfi(s, here); },
         SENSOR_STATE_READY, false, false, &here},
        {"ready, the same fix at another altitude and time", From::Ready,
         [](LocationSensor& s) { pzxfi(s, here, 601.0, 123520.0); }, SENSOR_STATE_READY, false,
         false, &here},
        {"ready, the latitude moved", From::Ready, [](LocationSensor& s) { pzxfi(s, north); },
         SENSOR_STATE_READY, true, false, &north},
        {"ready, the longitude moved", From::Ready, [](LocationSensor& s) { pzxfi(s, east); },
         SENSOR_STATE_READY, true, false, &east},
        {"ready, the error radius changed", From::Ready,
         [](LocationSensor& s) { pzxfi(s, sharper); }, SENSOR_STATE_READY, true, false, &sharper},
        {"ready on a NaN latitude, the same again", From::ReadyOnNan,
         [](LocationSensor& s) { pzxfi(s, nanLatitude); }, SENSOR_STATE_READY, true, false,
         &nanLatitude},
        {"ready, no latitude", From::Ready, [](LocationSensor& s) { pzxfi(s, noLatitude); },
         SENSOR_STATE_INITIALIZING, false, true, nullptr},
        {"ready, no longitude", From::Ready, [](LocationSensor& s) { pzxfi(s, noLongitude); },
         SENSOR_STATE_INITIALIZING, false, true, nullptr},
        {"ready, no error radius", From::Ready, [](LocationSensor& s) { pzxfi(s, noErrorRadius); },
         SENSOR_STATE_INITIALIZING, false, true, nullptr},
        {"ready, only altitude and time", From::Ready, [](LocationSensor& s) { pzxfi(s, nothing); },
         SENSOR_STATE_INITIALIZING, false, true, nullptr},
        {"no data, no error radius", From::NoData,
         [](LocationSensor& s) { pzxfi(s, noErrorRadius); }, SENSOR_STATE_NO_DATA, false, false,
         nullptr},
        {"initializing, no latitude", From::Initializing,
         [](LocationSensor& s) { pzxfi(s, noLatitude); }, SENSOR_STATE_INITIALIZING, false, false,
         nullptr},
        {"no data, a GGA with a position", From::NoData,
         [](LocationSensor& s) {
             s.updateFromGga(48.1173, 11.5167, 545.4, 1, 8, 123519.0, 0.9, 46.9);
         },
         SENSOR_STATE_NO_DATA, false, false, nullptr},
        {"initializing, an RMC with a position", From::Initializing,
         [](LocationSensor& s) { s.updateFromRmc(48.1174, 11.5167, 54.7, 5.5, 123519.0); },
         SENSOR_STATE_INITIALIZING, false, false, nullptr},
        {"ready, a GGA with another position", From::Ready,
         [](LocationSensor& s) {
             s.updateFromGga(48.1174, 11.5168, 545.4, 1, 8, 123519.0, 0.9, 46.9);
         },
         SENSOR_STATE_READY, false, false, &here},
        {"ready, a GGA without a fix", From::Ready,
         [](LocationSensor& s) {
             s.updateFromGga(NoValue, NoValue, NoValue, 0, 0, 123519.0, NoValue, NoValue);
         },
         SENSOR_STATE_READY, false, false, &here},
        {"ready, a VTG", From::Ready, [](LocationSensor& s) { s.updateFromVtg(54.7, 5.5, 34.4); },
         SENSOR_STATE_READY, false, false, &here},
        {"ready, a GLL with another position", From::Ready,
         [](LocationSensor& s) { s.updateFromGll(48.1174, 11.5168, 123519.0); }, SENSOR_STATE_READY,
         false, false, &here},
        {"ready, a GSA without a fix", From::Ready,
         [](LocationSensor& s) { s.updateFromGsa(NoValue, 1, NoValue, NoValue, {}); },
         SENSOR_STATE_READY, false, false, &here},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        sensorWithEvents(true);
        reach(*sensor.get(), c.from);
        takeSignals();
        c.sentence(*sensor.get());
        expectState(c.to);
        expectSignals(c.dataSignal, c.stateSignal);
        expectRemembered(c.remembered);
    }
}

using torven::testing::nmeaSentence;

double fieldOf(IPortableDeviceValues* store, const PROPERTYKEY& key) {
    PropVariant value;
    if (FAILED(store->GetValue(key, value.put())) || value->vt != VT_R8) {
        return -1000.0;
    }
    return value->dblVal;
}

// A value no real fix has, sent as text after a good fix: the proprietary sentence
// then lacks that value, so the fix is lost and nothing is reported; a position
// sentence writes nothing of it. No field ever holds it.
TEST_F(SensorSignals, AnImpossibleValueIsNoValueOfAFix) {
    const std::string goodFix = "PZXFI,123519.00,4807.038,N,01131.000,E,545.4,12.5";
    const struct {
        const char* legend;
        std::string body;
        bool fixLost;
    } cases[] = {
        {"error radius 0", "PZXFI,123520.00,4807.038,N,01131.000,E,545.4,0", true},
        {"error radius -5", "PZXFI,123520.00,4807.038,N,01131.000,E,545.4,-5", true},
        {"error radius nan", "PZXFI,123520.00,4807.038,N,01131.000,E,545.4,nan", true},
        {"error radius inf", "PZXFI,123520.00,4807.038,N,01131.000,E,545.4,inf", true},
        {"latitude 95", "PZXFI,123520.00,9500.000,N,01131.000,E,545.4,12.5", true},
        {"longitude 191", "PZXFI,123520.00,4807.038,N,19100.000,E,545.4,12.5", true},
        {"67 minutes of latitude", "PZXFI,123520.00,4867.040,N,01131.000,E,545.4,12.5", true},
        {"60 minutes of longitude", "PZXFI,123520.00,4807.038,N,01160.000,W,545.4,12.5", true},
        {"a GGA at latitude 95",
         "GPGGA,123520,9500.000,S,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", false},
        {"a GGA of 67 minutes", "GPGGA,123520,4867.040,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
         false},
        {"an RMC at longitude 191", "GPRMC,123520,A,4807.038,N,19100.000,W,0.0,360.0,,,", false},
        {"a GLL of 60 minutes of latitude", "GPGLL,4860.000,N,01131.000,E,123520,A,", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        sensorWithEvents(true);
        onNmeaSentence(nmeaSentence(goodFix).c_str());
        expectState(SENSOR_STATE_READY);
        takeSignals();

        onNmeaSentence(nmeaSentence(c.body).c_str());
        expectState(c.fixLost ? SENSOR_STATE_INITIALIZING : SENSOR_STATE_READY);
        expectSignals(false, c.fixLost);
        ComPtr<IPortableDeviceValues> store = report();
        ASSERT_TRUE(store);
        EXPECT_EQ(fieldOf(store.get(), SENSOR_DATA_TYPE_LATITUDE_DEGREES), 48 + 7.038 / 60);
        EXPECT_EQ(fieldOf(store.get(), SENSOR_DATA_TYPE_LONGITUDE_DEGREES), 11 + 31.0 / 60);
        EXPECT_EQ(fieldOf(store.get(), SENSOR_DATA_TYPE_ERROR_RADIUS_METERS), 12.5);
    }
}

TEST_F(SensorSignals, OnlyASubscriberIsSignalledAndAFixHeardWithoutOneIsRemembered) {
    const struct {
        const char* legend;
        void (*step)(LocationSensor&);
        SensorState state;
        bool dataSignal;
        bool stateSignal;
    } steps[] = {
        {"a first fix, nobody subscribed", [](LocationSensor& s) { pzxfi(s, here); },
         SENSOR_STATE_READY, false, false},
        {"a subscriber", [](LocationSensor& s) { s.OnClientSubscribeToEvents(nullptr, nullptr); },
         SENSOR_STATE_READY, false, false},
        {"the fix heard before", [](LocationSensor& s) { pzxfi(s, here); }, SENSOR_STATE_READY,
         false, false},
        {"a fix that moved", [](LocationSensor& s) { pzxfi(s, north); }, SENSOR_STATE_READY, true,
         false},
        {"the subscriber leaves",
         [](LocationSensor& s) { s.OnClientUnsubscribeFromEvents(nullptr, nullptr); },
         SENSOR_STATE_READY, false, false},
        {"a fix that moved back", [](LocationSensor& s) { pzxfi(s, here); }, SENSOR_STATE_READY,
         false, false},
        {"the fix lost", [](LocationSensor& s) { pzxfi(s, noErrorRadius); },
         SENSOR_STATE_INITIALIZING, false, false},
    };
    sensorWithEvents(false);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.legend);
        step.step(*sensor.get());
        expectState(step.state);
        expectSignals(step.dataSignal, step.stateSignal);
    }
}

TEST_F(SensorSignals, SignalsBeforeAWaitCountAsOne) {
    sensorWithEvents(true);
    pzxfi(*sensor.get(), here);
    pzxfi(*sensor.get(), north);
    pzxfi(*sensor.get(), noLatitude);
    pzxfi(*sensor.get(), east);
    EXPECT_TRUE(signalled(dataReady));
    EXPECT_TRUE(signalled(stateChanged));
    expectSignals(false, false);
}

TEST_F(SensorSignals, BeforeTheEventsAreHandedOverTheStateIsStillKept) {
    makeSensor();
    ASSERT_EQ(sensor->OnClientSubscribeToEvents(nullptr, nullptr), S_OK);
    pzxfi(*sensor.get(), here);
    expectState(SENSOR_STATE_READY);
    pzxfi(*sensor.get(), noLatitude);
    expectState(SENSOR_STATE_INITIALIZING);
    expectSignals(false, false);
}

TEST_F(SensorSignals, SetStateSignalsASubscriberAndLeavesThePropertyToItsCaller) {
    sensorWithEvents(false);
    sensor->setState(SENSOR_STATE_READY);
    EXPECT_EQ(sensor->state(), SENSOR_STATE_READY);
    expectSignals(false, false);

    ASSERT_EQ(sensor->OnClientSubscribeToEvents(nullptr, nullptr), S_OK);
    sensor->setState(SENSOR_STATE_INITIALIZING);
    EXPECT_EQ(sensor->state(), SENSOR_STATE_INITIALIZING);
    expectSignals(false, true);

    PropVariant property;
    ASSERT_EQ(sensor->getPropertyValue(SENSOR_PROPERTY_STATE, property.put()), S_OK);
    EXPECT_EQ(property->ulVal, static_cast<ULONG>(SENSOR_STATE_NO_DATA));
}

TEST_F(SensorSignals, UnsubscribingWithoutASubscriptionIsRefused) {
    makeSensor();
    EXPECT_EQ(sensor->OnClientUnsubscribeFromEvents(nullptr, nullptr), E_UNEXPECTED);
    EXPECT_EQ(sensor->snapshot().subscriberCount, 0u);
    ASSERT_EQ(sensor->OnClientSubscribeToEvents(nullptr, nullptr), S_OK);
    EXPECT_EQ(sensor->OnClientUnsubscribeFromEvents(nullptr, nullptr), S_OK);
    EXPECT_EQ(sensor->OnClientUnsubscribeFromEvents(nullptr, nullptr), E_UNEXPECTED);
    EXPECT_EQ(sensor->snapshot().subscriberCount, 0u);
}

// ---- Data reports ----

// The published fields in their fixed order, and what each holds once only fix
// sentences of the proprietary kind have arrived.
const struct {
    const PROPERTYKEY* key;
    const char* name;
    VARTYPE afterFixSentences;
} fields[] = {
    {&SENSOR_DATA_TYPE_TIMESTAMP, "timestamp", VT_FILETIME},
    {&SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS, "ellipsoid altitude", VT_EMPTY},
    {&SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, "sea-level altitude", VT_R8},
    {&SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, "error radius", VT_R8},
    {&SENSOR_DATA_TYPE_FIX_QUALITY, "fix quality", VT_EMPTY},
    {&SENSOR_DATA_TYPE_FIX_TYPE, "fix type", VT_EMPTY},
    {&SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, "HDOP", VT_EMPTY},
    {&SENSOR_DATA_TYPE_LATITUDE_DEGREES, "latitude", VT_R8},
    {&SENSOR_DATA_TYPE_LONGITUDE_DEGREES, "longitude", VT_R8},
    {&SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES, "magnetic heading", VT_EMPTY},
    {&SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION, "PDOP", VT_EMPTY},
    {&SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, "satellites used", VT_EMPTY},
    {&SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, "PRNs", VT_EMPTY},
    {&SENSOR_DATA_TYPE_SPEED_KNOTS, "speed", VT_EMPTY},
    {&SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, "true heading", VT_EMPTY},
    {&SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION, "VDOP", VT_EMPTY},
};
constexpr DWORD fieldCount = sizeof(fields) / sizeof(fields[0]);

using DataReport = SensorTest;

TEST_F(DataReport, CarriesEveryFieldInOrderAndEmptyWhereNothingArrived) {
    makeSensor();
    pzxfi(*sensor.get(), here);
    pzxfi(*sensor.get(), north, 546.0, 123520.0);
    ComPtr<IPortableDeviceValues> values = report();
    ASSERT_TRUE(values);
    DWORD count = 0;
    ASSERT_EQ(values->GetCount(&count), S_OK);
    ASSERT_EQ(count, fieldCount);
    for (DWORD index = 0; index < count; ++index) {
        SCOPED_TRACE(fields[index].name);
        PROPERTYKEY key{};
        PropVariant value;
        ASSERT_EQ(values->GetAt(index, &key, value.put()), S_OK);
        EXPECT_TRUE(key == *fields[index].key) << "out of order at " << index;
        EXPECT_EQ(value->vt, fields[index].afterFixSentences);
    }
    PropVariant latitude;
    ASSERT_EQ(values->GetValue(SENSOR_DATA_TYPE_LATITUDE_DEGREES, latitude.put()), S_OK);
    EXPECT_EQ(latitude->dblVal, north.latitude) << "the latest fix";
}

TEST_F(DataReport, NeedsTheStoreAndATarget) {
    ComPtr<IPortableDeviceValues> values =
        create<IPortableDeviceValues>(CLSID_PortableDeviceValues);
    ASSERT_TRUE(values);
    ASSERT_EQ(LocationSensor::create(sensor), S_OK);
    EXPECT_EQ(sensor->fillDataReport(values.get()), E_UNEXPECTED);
    DWORD count = 1;
    ASSERT_EQ(values->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);

    sensor = nullptr;
    makeSensor();
    EXPECT_EQ(sensor->fillDataReport(nullptr), E_POINTER);
}

TEST_F(DataReport, AFailedCopyIsPassedOverAndTheLastCopyGivesTheResult) {
    makeSensor();
    const struct {
        const char* legend;
        unsigned failing;  // the copy that fails, from 1
        HRESULT result;
    } cases[] = {
        {"the first copy fails", 1, S_OK},
        {"a copy in the middle fails", 8, S_OK},
        {"the last copy fails", fieldCount, E_OUTOFMEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ComPtr<IPortableDeviceValues> values =
            create<IPortableDeviceValues>(CLSID_PortableDeviceValues);
        ASSERT_TRUE(values);
        standin::failSetValue(c.failing);
        EXPECT_EQ(sensor->fillDataReport(values.get()), c.result);
        standin::failSetValue(0);
        for (DWORD index = 0; index < fieldCount; ++index) {
            SCOPED_TRACE(fields[index].name);
            PropVariant value;
            const bool skipped = index + 1 == c.failing;
            EXPECT_EQ(SUCCEEDED(values->GetValue(*fields[index].key, value.put())), !skipped);
        }
    }
}

// ---- Key and property containers ----

using KeyAndPropertyAccess = SensorTest;

std::vector<PROPERTYKEY> keysOf(IPortableDeviceKeyCollection* collection) {
    std::vector<PROPERTYKEY> keys;
    DWORD count = 0;
    EXPECT_EQ(collection->GetCount(&count), S_OK);
    for (DWORD index = 0; index < count; ++index) {
        PROPERTYKEY key{};
        EXPECT_EQ(collection->GetAt(index, &key), S_OK);
        keys.push_back(key);
    }
    return keys;
}

TEST_F(KeyAndPropertyAccess, CopyKeysAppendsEveryKeyInOrder) {
    const std::vector<PROPERTYKEY> none;
    const std::vector<PROPERTYKEY> three = {SENSOR_DATA_TYPE_LATITUDE_DEGREES,
                                            SENSOR_DATA_TYPE_TIMESTAMP,
                                            SENSOR_DATA_TYPE_LONGITUDE_DEGREES};
    const std::vector<PROPERTYKEY> already = {SENSOR_PROPERTY_STATE};
    const std::vector<PROPERTYKEY> alreadyAndThree = {
        SENSOR_PROPERTY_STATE, SENSOR_DATA_TYPE_LATITUDE_DEGREES, SENSOR_DATA_TYPE_TIMESTAMP,
        SENSOR_DATA_TYPE_LONGITUDE_DEGREES};
    const struct {
        const char* legend;
        const std::vector<PROPERTYKEY>& source;
        const std::vector<PROPERTYKEY>& target;
        const std::vector<PROPERTYKEY>& after;
    } cases[] = {
        {"an empty source", none, none, none},
        {"an empty source, a target with a key", none, already, already},
        {"three keys into an empty target", three, none, three},
        {"three keys after one there", three, already, alreadyAndThree},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        auto source = create<IPortableDeviceKeyCollection>(CLSID_PortableDeviceKeyCollection);
        auto target = create<IPortableDeviceKeyCollection>(CLSID_PortableDeviceKeyCollection);
        ASSERT_TRUE(source && target);
        for (const PROPERTYKEY& key : c.source) {
            ASSERT_EQ(source->Add(key), S_OK);
        }
        for (const PROPERTYKEY& key : c.target) {
            ASSERT_EQ(target->Add(key), S_OK);
        }
        EXPECT_EQ(LocationSensor::copyKeys(source.get(), target.get()), S_OK);
        EXPECT_TRUE(keysOf(target.get()) == c.after);
        EXPECT_TRUE(keysOf(source.get()) == c.source) << "the source changed";
    }
}

TEST_F(KeyAndPropertyAccess, CopyKeysNeedsBothCollections) {
    auto keys = create<IPortableDeviceKeyCollection>(CLSID_PortableDeviceKeyCollection);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->Add(SENSOR_PROPERTY_STATE), S_OK);
    EXPECT_EQ(LocationSensor::copyKeys(nullptr, keys.get()), E_POINTER);
    EXPECT_EQ(LocationSensor::copyKeys(keys.get(), nullptr), E_POINTER);
    EXPECT_EQ(LocationSensor::copyKeys(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(keysOf(keys.get()).size(), 1u);
}

TEST_F(KeyAndPropertyAccess, PropertyAccessorsNeedTheStoreAndAValue) {
    PropVariant value;
    value.put()->vt = VT_UI4;
    PropVariant read;

    ASSERT_EQ(LocationSensor::create(sensor), S_OK);
    EXPECT_EQ(sensor->setPropertyValue(SENSOR_PROPERTY_STATE, value.get()), E_UNEXPECTED);
    EXPECT_EQ(sensor->getPropertyValue(SENSOR_PROPERTY_STATE, read.put()), E_UNEXPECTED);

    sensor = nullptr;
    makeSensor();
    EXPECT_EQ(sensor->setPropertyValue(SENSOR_PROPERTY_STATE, nullptr), E_UNEXPECTED);
    EXPECT_EQ(sensor->getPropertyValue(SENSOR_PROPERTY_STATE, read.put()), S_OK);
    EXPECT_EQ(read->ulVal, static_cast<ULONG>(SENSOR_STATE_NO_DATA))
        << "changed by a refused write";
}

}  // namespace
}  // namespace torven
