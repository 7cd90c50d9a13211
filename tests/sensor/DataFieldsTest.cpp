// The six updates that write a parsed sentence into the data-field store: what each
// writes, in which order and as which type, what it skips, the PRN buffer, and how
// a failed write is passed over.
#include "DataFieldNames.h"
#include "SensorFixture.h"

#include <standin/Clock.h>
#include <standin/Faults.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace torven {
namespace {

using sensortest::SensorTest;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr std::int32_t int32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int32Min = std::numeric_limits<std::int32_t>::min();

// The published fields in their fixed order, with the names failures print.
const auto& fields = fieldnames::dataFields;

std::string nameOf(const PROPERTYKEY& key) {
    for (const auto& field : fields) {
        if (*field.key == key) {
            return field.name;
        }
    }
    return "a key outside the catalogue";
}

// FILETIME values of instants on 2 March 2024, UTC, the date of the test clock.
constexpr std::uint64_t at(int h, int m, int s) {
    constexpr std::uint64_t midnight2March2024 = 133538112000000000ull;
    return midnight2March2024 + ((h * 60ull + m) * 60ull + s) * 10000000ull;
}

// What one field must hold.
struct Expected {
    VARTYPE type = VT_EMPTY;
    double real = 0;  // VT_R8, and VT_R4 as the float it must equal exactly
    std::int32_t integer = 0;
    std::uint64_t ticks = 0;
    std::vector<std::int32_t> prns;
};

Expected r8(double value) {
    Expected e;
    e.type = VT_R8;
    e.real = value;
    return e;
}
Expected r4(float value) {
    Expected e;
    e.type = VT_R4;
    e.real = value;
    return e;
}
Expected i4(std::int32_t value) {
    Expected e;
    e.type = VT_I4;
    e.integer = value;
    return e;
}
Expected filetime(std::uint64_t ticks) {
    Expected e;
    e.type = VT_FILETIME;
    e.ticks = ticks;
    return e;
}
Expected prnBuffer(std::vector<std::int32_t> prns) {
    Expected e;
    e.type = VT_VECTOR | VT_UI1;
    e.prns = std::move(prns);
    return e;
}

// Exact, except that a NaN matches a NaN.
bool sameReal(double actual, double expected) {
    return std::isnan(expected) ? std::isnan(actual) : actual == expected;
}

// The PRNs of a buffer of 4 bytes each, signed 32-bit little-endian.
std::vector<std::int32_t> prnsIn(const PROPVARIANT& buffer) {
    EXPECT_EQ(buffer.caub.cElems % 4, 0u) << "a buffer of " << buffer.caub.cElems << " bytes";
    std::vector<std::int32_t> prns;
    for (ULONG at = 0; at + 4 <= buffer.caub.cElems; at += 4) {
        std::uint32_t bits = 0;
        for (ULONG b = 0; b < 4; ++b) {
            bits |= std::uint32_t{buffer.caub.pElems[at + b]} << (8 * b);
        }
        prns.push_back(static_cast<std::int32_t>(bits));
    }
    return prns;
}

void expectHolds(const PROPVARIANT& actual, const Expected& expected) {
    ASSERT_EQ(actual.vt, expected.type) << "type";
    switch (expected.type) {
        case VT_R8:
            EXPECT_TRUE(sameReal(actual.dblVal, expected.real))
                << actual.dblVal << " instead of " << expected.real;
            break;
        case VT_R4:
            EXPECT_TRUE(sameReal(actual.fltVal, expected.real))
                << actual.fltVal << " instead of " << expected.real;
            break;
        case VT_I4:
            EXPECT_EQ(actual.lVal, expected.integer);
            break;
        case VT_FILETIME:
            EXPECT_EQ((std::uint64_t{actual.filetime.dwHighDateTime} << 32) |
                          actual.filetime.dwLowDateTime,
                      expected.ticks);
            break;
        case VT_VECTOR | VT_UI1:
            EXPECT_EQ(prnsIn(actual), expected.prns);
            break;
        default:
            break;
    }
}

// One store write: the field and what it must hold afterwards.
struct Write {
    const PROPERTYKEY* key;
    Expected value;
};

class DataFields : public SensorTest {
protected:
    void SetUp() override {
        SensorTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // At noon every time of day is within twelve hours of the clock on its date.
        const SYSTEMTIME now{2024, 3, 0, 2, 12, 0, 0, 0};
        ASSERT_TRUE(standin::setSystemClock(now));
        makeSensor();
    }
    void TearDown() override {
        standin::useRealSystemClock();
        SensorTest::TearDown();
    }

    void freshSensor() {
        sensor = nullptr;
        makeSensor();
    }

    // The store holds exactly these writes; every other field is still empty.
    void expectStore(const std::vector<Write>& writes) {
        ComPtr<IPortableDeviceValues> store = report();
        ASSERT_TRUE(store);
        for (const auto& field : fields) {
            SCOPED_TRACE(field.name);
            PropVariant actual;
            ASSERT_EQ(store->GetValue(*field.key, actual.put()), S_OK);
            Expected expected;
            for (const Write& write : writes) {
                if (*write.key == *field.key) {
                    expected = write.value;
                }
            }
            expectHolds(*actual, expected);
        }
    }

    // The one field's value in the store.
    void expectField(const PROPERTYKEY& key, const Expected& expected) {
        SCOPED_TRACE(nameOf(key));
        ComPtr<IPortableDeviceValues> store = report();
        ASSERT_TRUE(store);
        PropVariant actual;
        ASSERT_EQ(store->GetValue(key, actual.put()), S_OK);
        expectHolds(*actual, expected);
    }
};

// Each update on a new store, and the writes it makes, in the order it makes them.
struct Sentence {
    const char* legend;
    void (*update)(LocationSensor&);
    std::vector<Write> writes;
};

const std::vector<Sentence>& sentences() {
    static const std::vector<Sentence> table = {
        // $GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47
        {"GGA, every field",
         [](LocationSensor& s) {
             s.updateFromGga(48.1173, 11.516666666666667, 545.4, 1, 8, 123519.0, 0.9, 46.9);
         },
         {{&SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS, r8(545.4 + 46.9)},
          {&SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, r8(545.4)},
          {&SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, r4(0.9f)},
          {&SENSOR_DATA_TYPE_LATITUDE_DEGREES, r8(48.1173)},
          {&SENSOR_DATA_TYPE_LONGITUDE_DEGREES, r8(11.516666666666667)},
          {&SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, i4(8)},
          {&SENSOR_DATA_TYPE_FIX_QUALITY, i4(1)},
          {&SENSOR_DATA_TYPE_TIMESTAMP, filetime(at(12, 35, 19))}}},
        {"GGA, every field empty",
         [](LocationSensor& s) {
             s.updateFromGga(NoValue, NoValue, NoValue, NoValueInteger, NoValueInteger, NoValue,
                             NoValue, NoValue);
         },
         {}},
        {"GGA without a fix: only quality, satellites and time",
         [](LocationSensor& s) {
             s.updateFromGga(NoValue, NoValue, NoValue, 0, 0, 123519.0, NoValue, NoValue);
         },
         {{&SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, i4(0)},
          {&SENSOR_DATA_TYPE_FIX_QUALITY, i4(0)},
          {&SENSOR_DATA_TYPE_TIMESTAMP, filetime(at(12, 35, 19))}}},
        {"GGA without its geoid separation: no ellipsoid altitude",
         [](LocationSensor& s) {
             s.updateFromGga(48.1173, 11.516666666666667, 545.4, 1, 8, 123519.0, 0.9, NoValue);
         },
         {{&SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, r8(545.4)},
          {&SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, r4(0.9f)},
          {&SENSOR_DATA_TYPE_LATITUDE_DEGREES, r8(48.1173)},
          {&SENSOR_DATA_TYPE_LONGITUDE_DEGREES, r8(11.516666666666667)},
          {&SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, i4(8)},
          {&SENSOR_DATA_TYPE_FIX_QUALITY, i4(1)},
          {&SENSOR_DATA_TYPE_TIMESTAMP, filetime(at(12, 35, 19))}}},
        {"GGA, a NaN latitude and HDOP are values",
         [](LocationSensor& s) {
             s.updateFromGga(nan, NoValue, NoValue, NoValueInteger, NoValueInteger, NoValue, nan,
                             NoValue);
         },
         {{&SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, r4(std::nanf(""))},
          {&SENSOR_DATA_TYPE_LATITUDE_DEGREES, r8(nan)}}},
        // $GPVTG,054.7,T,034.4,M,000.1,N,000.2,K*4C
        // 0.1 tells rounding from truncation: the nearest float lies above it.
        {"VTG, every field",
         [](LocationSensor& s) { s.updateFromVtg(54.7, 0.1, 34.4); },
         {{&SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES, r4(34.4f)},
          {&SENSOR_DATA_TYPE_SPEED_KNOTS, r4(0.1f)},
          {&SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, r4(54.7f)}}},
        {"VTG, every field empty",
         [](LocationSensor& s) { s.updateFromVtg(NoValue, NoValue, NoValue); },
         {}},
        // $GPRMC,081836,A,3751.65,S,14507.36,E,000.0,360.0,130998,011.3,E*62
        {"RMC, every field",
         [](LocationSensor& s) {
             s.updateFromRmc(-37.860833333333333, 145.12266666666667, 360.0, 0.0, 81836.0);
         },
         {{&SENSOR_DATA_TYPE_LATITUDE_DEGREES, r8(-37.860833333333333)},
          {&SENSOR_DATA_TYPE_LONGITUDE_DEGREES, r8(145.12266666666667)},
          {&SENSOR_DATA_TYPE_SPEED_KNOTS, r4(0.0f)},
          {&SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, r4(360.0f)},
          {&SENSOR_DATA_TYPE_TIMESTAMP, filetime(at(8, 18, 36))}}},
        {"RMC, every field empty",
         [](LocationSensor& s) { s.updateFromRmc(NoValue, NoValue, NoValue, NoValue, NoValue); },
         {}},
        // $GPGLL,4916.45,N,12311.12,W,225444,A
        {"GLL, every field",
         [](LocationSensor& s) {
             s.updateFromGll(49.274166666666667, -123.18533333333333, 225444.0);
         },
         {{&SENSOR_DATA_TYPE_LATITUDE_DEGREES, r8(49.274166666666667)},
          {&SENSOR_DATA_TYPE_LONGITUDE_DEGREES, r8(-123.18533333333333)},
          {&SENSOR_DATA_TYPE_TIMESTAMP, filetime(at(22, 54, 44))}}},
        {"GLL, hour 99 is no time: the field stays empty",
         [](LocationSensor& s) { s.updateFromGll(NoValue, NoValue, 996000.0); },
         {}},
        {"GLL, every field empty",
         [](LocationSensor& s) { s.updateFromGll(NoValue, NoValue, NoValue); },
         {}},
        // $GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39
        {"GSA, every field",
         [](LocationSensor& s) {
             s.updateFromGsa(1.3, 3, 2.5, 2.1, {4, 5, 9, 12, 24});
         },
         {{&SENSOR_DATA_TYPE_FIX_TYPE, i4(3)},
          {&SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, r4(1.3f)},
          {&SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION, r4(2.5f)},
          {&SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, i4(5)},
          {&SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, prnBuffer({4, 5, 9, 12, 24})},
          {&SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION, r4(2.1f)}}},
        {"GSA, every field empty: the count of no PRNs is still stored",
         [](LocationSensor& s) { s.updateFromGsa(NoValue, NoValueInteger, NoValue, NoValue, {}); },
         {{&SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, i4(0)}}},
        {"PZXFI, every field",
         [](LocationSensor& s) { s.updateFromPzxfi(48.1173, 11.5167, 545.4, 123519.0, 12.5); },
         {{&SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, r8(545.4)},
          {&SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, r8(12.5)},
          {&SENSOR_DATA_TYPE_LATITUDE_DEGREES, r8(48.1173)},
          {&SENSOR_DATA_TYPE_LONGITUDE_DEGREES, r8(11.5167)},
          {&SENSOR_DATA_TYPE_TIMESTAMP, filetime(at(12, 35, 19))}}},
        {"PZXFI, every field empty",
         [](LocationSensor& s) { s.updateFromPzxfi(NoValue, NoValue, NoValue, NoValue, NoValue); },
         {}},
    };
    return table;
}

TEST_F(DataFields, EachUpdateStoresWhatItsSentenceCarried) {
    for (const Sentence& sentence : sentences()) {
        SCOPED_TRACE(sentence.legend);
        freshSensor();
        sentence.update(*sensor.get());
        expectStore(sentence.writes);
    }
}

// A time of day no clock shows empties the field a valid time filled, so that the
// report is stamped when it is posted: it is neither dated 1601-01-01, the zero
// FILETIME, nor given the time of an earlier sentence.
TEST_F(DataFields, ATimeThatIsNoTimeOfDayLeavesNoTimestamp) {
    const struct {
        const char* legend;
        double utcTime;
        Expected stored;
    } cases[] = {
        {"hour 24", 240000.0, Expected{}},
        {"hour 99", 996000.0, Expected{}},
        {"minute 60", 126000.0, Expected{}},
        {"second 60 before the day's last minute", 123560.0, Expected{}},
        {"second 61", 235961.0, Expected{}},
        {"negative", -1.0, Expected{}},
        {"not a number", nan, Expected{}},
        {"the leap second, mended", 235960.0, filetime(at(23, 59, 59) + 9990000)},
        {"a time of day", 123520.0, filetime(at(12, 35, 20))},
    };
    const std::function<void(LocationSensor&, double)> updates[] = {
        [](LocationSensor& s, double t) {
            s.updateFromGga(NoValue, NoValue, NoValue, NoValueInteger, NoValueInteger, t, NoValue,
                            NoValue);
        },
        [](LocationSensor& s, double t) { s.updateFromRmc(NoValue, NoValue, NoValue, NoValue, t); },
        [](LocationSensor& s, double t) { s.updateFromGll(NoValue, NoValue, t); },
        [](LocationSensor& s, double t) {
            s.updateFromPzxfi(NoValue, NoValue, NoValue, t, NoValue);
        },
    };
    const char* const kinds[] = {"GGA", "RMC", "GLL", "PZXFI"};
    for (std::size_t kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE(kinds[kind]);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.legend);
            updates[kind](*sensor.get(), 123519.0);
            expectField(SENSOR_DATA_TYPE_TIMESTAMP, filetime(at(12, 35, 19)));
            updates[kind](*sensor.get(), c.utcTime);
            expectField(SENSOR_DATA_TYPE_TIMESTAMP, c.stored);
            SCOPED_TRACE("then an absent time, which changes nothing");
            updates[kind](*sensor.get(), NoValue);
            expectField(SENSOR_DATA_TYPE_TIMESTAMP, c.stored);
        }
    }
}

TEST_F(DataFields, AFailedWriteIsPassedOverAndTheNextOneStillMade) {
    for (const Sentence& sentence : sentences()) {
        for (std::size_t failing = 0; failing < sentence.writes.size(); ++failing) {
            SCOPED_TRACE(sentence.legend);
            SCOPED_TRACE("failing write " + std::to_string(failing + 1) + ", " +
                         nameOf(*sentence.writes[failing].key));
            freshSensor();
            standin::failSetValue(static_cast<unsigned>(failing + 1));
            sentence.update(*sensor.get());
            standin::failSetValue(0);
            std::vector<Write> made = sentence.writes;
            made.erase(made.begin() + static_cast<std::ptrdiff_t>(failing));
            expectStore(made);
        }
    }
}

std::vector<double> oneTo(int last) {
    std::vector<double> list(static_cast<std::size_t>(last));
    std::iota(list.begin(), list.end(), 1.0);
    return list;
}
std::vector<std::int32_t> oneToInt(int last) {
    std::vector<std::int32_t> list(static_cast<std::size_t>(last));
    std::iota(list.begin(), list.end(), 1);
    return list;
}

TEST_F(DataFields, GsaStoresItsUsedPrnsAsOneBufferAndTheirCount) {
    std::vector<double> firstAbsent = oneTo(70);
    firstAbsent[0] = NoValue;
    std::vector<std::int32_t> twoTo64 = oneToInt(64);
    twoTo64.erase(twoTo64.begin());

    const struct {
        const char* legend;
        std::vector<double> list;
        std::int32_t count;
        std::vector<std::int32_t> prns;  // the buffer afterwards; none: the field empty
    } cases[] = {
        {"in list order", {24, 4, 12, 5}, 4, {24, 4, 12, 5}},
        {"truncated toward zero", {4.9, -3.7, 0.5}, 3, {4, -3, 0}},
        {"absent entries skipped", {3, NoValue, 7, NoValue}, 2, {3, 7}},
        {"64 entries, all taken", oneTo(64), 64, oneToInt(64)},
        {"70 entries: the first 64 taken", oneTo(70), 64, oneToInt(64)},
        {"70 entries, the first absent: the 65th is not looked at", firstAbsent, 63, twoTo64},
        {"an empty list: count 0, and no buffer of an earlier list", {}, 0, {}},
        {"only absent entries: count 0, and no buffer", {NoValue, NoValue}, 0, {}},
        {"beyond a 32-bit integer: saturated, a NaN as 0",
         {1e12, -1e12, nan, infinity, -infinity},
         5,
         {int32Max, int32Min, 0, int32Max, int32Min}},
        {"at the ends of a 32-bit integer",
         {2147483647.0, 2147483647.9, 2147483648.0, -2147483648.0, -2147483648.9, -2147483649.0},
         6,
         {int32Max, int32Max, int32Max, int32Min, int32Min, int32Min}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Each case starts from the buffer of an earlier list.
        sensor->updateFromGsa(NoValue, NoValueInteger, NoValue, NoValue, {99});
        sensor->updateFromGsa(NoValue, NoValueInteger, NoValue, NoValue, c.list);
        expectField(SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, i4(c.count));
        expectField(SENSOR_DATA_TYPE_SATELLITES_USED_PRNS,
                    c.prns.empty() ? Expected{} : prnBuffer(c.prns));
    }
}

// An update writes only what the store does not hold already, as far as it knows
// what the store holds: a value written from elsewhere, or a write that failed, is
// written again by the next update that carries the value.
TEST_F(DataFields, AValueTheStoreLostIsWrittenAgainByTheNextUpdate) {
    const auto gll = [this] { sensor->updateFromGll(48.1173, 11.5167, 123519.0); };
    const auto gsa = [this] { sensor->updateFromGsa(0.9, 3, 1.8, 1.5, {4, 5}); };
    const Expected prns = prnBuffer({4, 5});
    const struct {
        const char* legend;
        std::function<void()> update;
        const PROPERTYKEY* key;
        Expected value;
        std::function<void()> loseIt;
    } cases[] = {
        {"written from elsewhere", gll, &SENSOR_DATA_TYPE_LATITUDE_DEGREES, r8(48.1173),
         [this] {
             PROPVARIANT other{};
             other.vt = VT_R8;
             other.dblVal = 1.0;
             ASSERT_EQ(sensor->setDataFieldValue(SENSOR_DATA_TYPE_LATITUDE_DEGREES, &other), S_OK);
         }},
        {"a PRN buffer written from elsewhere", gsa, &SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, prns,
         [this] {
             const BYTE other[] = {9, 9, 9, 9};
             PropVariant buffer;
             ASSERT_EQ(InitPropVariantFromBuffer(other, sizeof other, buffer.put()), S_OK);
             ASSERT_EQ(sensor->setDataFieldValue(SENSOR_DATA_TYPE_SATELLITES_USED_PRNS,
                                                 buffer.get()),
                       S_OK);
         }},
        {"a PRN field emptied, then written from elsewhere",
         [this] { sensor->updateFromGsa(0.9, 1, 1.8, 1.5, {}); },
         &SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, Expected{},
         [this] {
             const BYTE other[] = {9, 9, 9, 9};
             PropVariant buffer;
             ASSERT_EQ(InitPropVariantFromBuffer(other, sizeof other, buffer.put()), S_OK);
             ASSERT_EQ(sensor->setDataFieldValue(SENSOR_DATA_TYPE_SATELLITES_USED_PRNS,
                                                 buffer.get()),
                       S_OK);
         }},
        {"a failed write", gll, &SENSOR_DATA_TYPE_LATITUDE_DEGREES, r8(48.1173),
         [this] {
             freshSensor();
             standin::failSetValue(1);  // the latitude, the first write of a GLL
             sensor->updateFromGll(48.1173, 11.5167, 123519.0);
             standin::failSetValue(0);
             expectField(SENSOR_DATA_TYPE_LATITUDE_DEGREES, Expected{});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        freshSensor();
        c.update();
        ASSERT_NO_FATAL_FAILURE(c.loseIt());
        c.update();
        expectField(*c.key, c.value);
    }
}

TEST_F(DataFields, ThePrnBufferIsLittleEndian) {
    sensor->updateFromGsa(NoValue, NoValueInteger, NoValue, NoValue, {1, 258, -2});
    ComPtr<IPortableDeviceValues> store = report();
    ASSERT_TRUE(store);
    PropVariant prns;
    ASSERT_EQ(store->GetValue(SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, prns.put()), S_OK);
    ASSERT_EQ(prns->vt, VT_VECTOR | VT_UI1);
    const std::vector<BYTE> expected = {
        0x01, 0x00, 0x00, 0x00,  // 1
        0x02, 0x01, 0x00, 0x00,  // 258
        0xFE, 0xFF, 0xFF, 0xFF,  // -2
    };
    EXPECT_EQ(std::vector<BYTE>(prns->caub.pElems, prns->caub.pElems + prns->caub.cElems),
              expected);
}

TEST_F(DataFields, GgaAndGsaReplaceEachOthersSatelliteCount) {
    const Expected noBuffer;
    const Expected gsaBuffer = prnBuffer({4, 5, 9});
    const struct {
        const char* legend;
        void (*update)(LocationSensor&);
        std::int32_t count;
        const Expected& prns;  // only GSA writes the buffer; an empty list empties it
    } steps[] = {
        {"GGA with 8 used",
         [](LocationSensor& s) {
             s.updateFromGga(NoValue, NoValue, NoValue, 1, 8, NoValue, NoValue, NoValue);
         },
         8, noBuffer},
        {"GSA listing 3",
         [](LocationSensor& s) {
             s.updateFromGsa(NoValue, 3, NoValue, NoValue, {4, 5, 9});
         },
         3, gsaBuffer},
        {"GGA with 10 used",
         [](LocationSensor& s) {
             s.updateFromGga(NoValue, NoValue, NoValue, 1, 10, NoValue, NoValue, NoValue);
         },
         10, gsaBuffer},
        {"GGA with the count empty leaves it",
         [](LocationSensor& s) {
             s.updateFromGga(48.1173, NoValue, NoValue, 1, NoValueInteger, NoValue, NoValue,
                             NoValue);
         },
         10, gsaBuffer},
        {"GSA with no PRNs",
         [](LocationSensor& s) { s.updateFromGsa(NoValue, 1, NoValue, NoValue, {}); }, 0,
         noBuffer},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.legend);
        step.update(*sensor.get());
        expectField(SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, i4(step.count));
        expectField(SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, step.prns);
    }
}

// The height above the ellipsoid is the height above mean sea level plus the geoid's
// height above the ellipsoid, both from GGA; a GGA missing either leaves the field
// as an earlier one wrote it.
TEST_F(DataFields, TheEllipsoidAltitudeIsTheSeaLevelAltitudePlusTheGeoidSeparation) {
    const Expected empty;
    const struct {
        const char* legend;
        double altitude;
        double geoidSeparation;
        Expected ellipsoid;  // from a fresh store
        Expected afterAnother;  // after a GGA that gave 100 + 10
    } cases[] = {
        {"the usual example", 545.4, 46.9, r8(545.4 + 46.9), r8(545.4 + 46.9)},
        {"a geoid below the ellipsoid", 12.0, -30.5, r8(-18.5), r8(-18.5)},
        {"below sea level", -4.0, 46.0, r8(42.0), r8(42.0)},
        {"zeros", 0.0, 0.0, r8(0.0), r8(0.0)},
        {"no geoid separation", 545.4, NoValue, empty, r8(110.0)},
        {"no altitude", NoValue, 46.9, empty, r8(110.0)},
        {"neither", NoValue, NoValue, empty, r8(110.0)},
        {"a NaN altitude is a value", nan, 46.9, r8(nan), r8(nan)},
        {"an infinite separation is a value", 545.4, -infinity, r8(-infinity), r8(-infinity)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        freshSensor();
        sensor->updateFromGga(NoValue, NoValue, c.altitude, NoValueInteger, NoValueInteger,
                              NoValue, NoValue, c.geoidSeparation);
        expectField(SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS, c.ellipsoid);

        freshSensor();
        sensor->updateFromGga(NoValue, NoValue, 100.0, NoValueInteger, NoValueInteger, NoValue,
                              NoValue, 10.0);
        sensor->updateFromGga(NoValue, NoValue, c.altitude, NoValueInteger, NoValueInteger,
                              NoValue, NoValue, c.geoidSeparation);
        expectField(SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS, c.afterAnother);
    }
    // The proprietary sentence's altitude is above mean sea level too, and it carries
    // no geoid separation: the ellipsoid altitude stays as GGA gave it.
    freshSensor();
    sensor->updateFromGga(NoValue, NoValue, 100.0, NoValueInteger, NoValueInteger, NoValue,
                          NoValue, 10.0);
    sensor->updateFromPzxfi(48.1173, 11.5167, 600.0, 123519.0, 12.5);
    expectField(SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS, r8(110.0));
    expectField(SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, r8(600.0));
}

TEST_F(DataFields, SetDataFieldValueNeedsAValueAndAStore) {
    PropVariant value;
    value.put()->vt = VT_I4;
    EXPECT_EQ(sensor->setDataFieldValue(SENSOR_DATA_TYPE_FIX_TYPE, value.get()), S_OK);
    EXPECT_EQ(sensor->setDataFieldValue(SENSOR_DATA_TYPE_FIX_TYPE, nullptr), E_UNEXPECTED);

    sensor = nullptr;
    ASSERT_EQ(LocationSensor::create(sensor), S_OK);
    EXPECT_EQ(sensor->setDataFieldValue(SENSOR_DATA_TYPE_FIX_TYPE, value.get()), E_UNEXPECTED);
}

TEST_F(DataFields, UpdatesWithoutAStoreStoreNothingAndGoOn) {
    sensor = nullptr;
    ASSERT_EQ(LocationSensor::create(sensor), S_OK);
    sensor->updateFromGga(48.1173, 11.5167, 545.4, 1, 8, 123519.0, 0.9, 46.9);
    sensor->updateFromVtg(54.7, 5.5, 34.4);
    sensor->updateFromRmc(48.1173, 11.5167, 54.7, 5.5, 123519.0);
    sensor->updateFromGll(48.1173, 11.5167, 123519.0);
    sensor->updateFromGsa(0.9, 3, 1.5, 1.2, {4, 5, 9});
    sensor->updateFromPzxfi(48.1173, 11.5167, 545.4, 123519.0, 12.5);
    PropVariant state;
    EXPECT_EQ(sensor->getPropertyValue(SENSOR_PROPERTY_STATE, state.put()), E_UNEXPECTED);
    // The report step still ran: its mirror of the state needs no store.
    EXPECT_EQ(sensor->state(), SENSOR_STATE_READY);
}

}  // namespace
}  // namespace torven
