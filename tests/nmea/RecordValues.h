// A copyable snapshot of a FixRecord's values, compared field by field so that a
// failure names the field.
#pragma once

#include "nmea/FixRecord.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace torven::testing {

struct RecordValues {
    double latitude;
    double longitude;
    double altitude;
    double trueCourse;
    double speedKnots;
    std::int32_t fixQuality;
    double utcTime;
    double hdop;
    double geoidSeparation;
    double errorRadius;
    std::int32_t fixType;
    double magneticCourse;
    double pdop;
    double vdop;
    std::int32_t satellitesUsed;
    std::vector<double> usedPrns;
};

inline RecordValues valuesOf(const FixRecord& r) {
    return {r.latitude,  r.longitude,       r.altitude,    r.trueCourse,     r.speedKnots,
            r.fixQuality, r.utcTime,        r.hdop,        r.geoidSeparation, r.errorRadius,
            r.fixType,   r.magneticCourse,  r.pdop,        r.vdop,           r.satellitesUsed,
            r.usedPrns};
}

// Gives every field a distinct value that no parser would produce by accident, so
// that a field a parser must leave alone shows whether it did.
inline void presetRecord(FixRecord& r) {
    r.latitude = -1.5;
    r.longitude = -2.5;
    r.altitude = -3.5;
    r.trueCourse = -4.5;
    r.speedKnots = -5.5;
    r.fixQuality = -6;
    r.utcTime = -7.5;
    r.hdop = -8.5;
    r.geoidSeparation = -9.5;
    r.errorRadius = -10.5;
    r.fixType = -11;
    r.magneticCourse = -12.5;
    r.pdop = -13.5;
    r.vdop = -14.5;
    r.satellitesUsed = -15;
    r.usedPrns = {-16.0, -17.0};
}

inline RecordValues presetValues() {
    FixRecord r;
    presetRecord(r);
    return valuesOf(r);
}

// Doubles compare bit for bit: NoValue, NaN and -0.0 all count.
inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline void expectSameValues(const RecordValues& expected, const RecordValues& actual) {
#define TORVEN_EXPECT_FIELD(field, same)                                                    \
    EXPECT_TRUE(same(expected.field, actual.field))                                         \
        << #field << ": expected " << ::testing::PrintToString(expected.field) << ", got " \
        << ::testing::PrintToString(actual.field)
    const auto equal = [](auto a, auto b) { return a == b; };
    TORVEN_EXPECT_FIELD(latitude, sameBits);
    TORVEN_EXPECT_FIELD(longitude, sameBits);
    TORVEN_EXPECT_FIELD(altitude, sameBits);
    TORVEN_EXPECT_FIELD(trueCourse, sameBits);
    TORVEN_EXPECT_FIELD(speedKnots, sameBits);
    TORVEN_EXPECT_FIELD(fixQuality, equal);
    TORVEN_EXPECT_FIELD(utcTime, sameBits);
    TORVEN_EXPECT_FIELD(hdop, sameBits);
    TORVEN_EXPECT_FIELD(geoidSeparation, sameBits);
    TORVEN_EXPECT_FIELD(errorRadius, sameBits);
    TORVEN_EXPECT_FIELD(fixType, equal);
    TORVEN_EXPECT_FIELD(magneticCourse, sameBits);
    TORVEN_EXPECT_FIELD(pdop, sameBits);
    TORVEN_EXPECT_FIELD(vdop, sameBits);
    TORVEN_EXPECT_FIELD(satellitesUsed, equal);
    TORVEN_EXPECT_FIELD(usedPrns, equal);
#undef TORVEN_EXPECT_FIELD
}

// Latitude and longitude from ddmm.mmmm, for expectations written as the
// sentence writes them.
constexpr double degrees(double whole, double minutes) { return whole + minutes / 60.0; }

}  // namespace torven::testing
