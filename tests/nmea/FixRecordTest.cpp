#include "nmea/FixRecord.h"

#include "RecordValues.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace torven {
namespace {

TEST(FixRecord, StartsWithEveryValueAbsent) {
    FixRecord record;
    testing::RecordValues expected{};
    for (double* field : {&expected.latitude, &expected.longitude, &expected.altitude,
                          &expected.trueCourse, &expected.speedKnots, &expected.utcTime,
                          &expected.hdop, &expected.geoidSeparation, &expected.errorRadius,
                          &expected.magneticCourse, &expected.pdop, &expected.vdop}) {
        *field = NoValue;
    }
    expected.fixQuality = 2147483647;
    expected.fixType = 2147483647;
    expected.satellitesUsed = 2147483647;
    testing::expectSameValues(expected, testing::valuesOf(record));
    EXPECT_TRUE(record.pendingText().empty());
}

TEST(FixRecord, NoValueIsTheLargestFiniteDouble) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &NoValue, sizeof bits);
    EXPECT_EQ(bits, 0x7FEFFFFFFFFFFFFFull);
    EXPECT_FALSE(isNoValue(std::numeric_limits<double>::quiet_NaN())) << "a NaN is a value";
    EXPECT_FALSE(isNoValue(std::numeric_limits<double>::infinity()));
}

TEST(FixRecord, SnapshotSatellitesCopiesTheGsaValues) {
    FixRecord record;
    record.extractSentences(L"$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n");

    double hdop = 0;
    std::int32_t fixType = 0;
    double pdop = 0;
    double vdop = 0;
    std::vector<double> prns;
    record.snapshotSatellites(hdop, fixType, pdop, vdop, prns);
    EXPECT_EQ(hdop, 1.3);
    EXPECT_EQ(fixType, 3);
    EXPECT_EQ(pdop, 2.5);
    EXPECT_EQ(vdop, 2.1);
    EXPECT_EQ(prns, (std::vector<double>{4, 5, 9, 12, 24}));

    // The copy is the caller's own: a later GSA does not reach it.
    record.extractSentences(L"$GPGSA,A,1,,,,,,,,,,,,,99.0,99.0,99.0*00\r\n");
    EXPECT_EQ(prns.size(), 5u);
    record.snapshotSatellites(hdop, fixType, pdop, vdop, prns);
    EXPECT_TRUE(prns.empty());
    EXPECT_EQ(record.satellitesUsed, 0);
}

TEST(FixRecord, KeepsTheLastFixWhenAVoidSentenceFollows) {
    FixRecord record;
    record.extractSentences(
        L"$GPRMC,081836,A,3751.65,S,14507.36,E,000.0,360.0,130998,011.3,E*62\r\n");
    const testing::RecordValues fix = testing::valuesOf(record);

    EXPECT_EQ(record.extractSentences(
                  L"$GPRMC,081837,V,,,,,,,130998,011.3,E*56\r\n"),
              SentenceKind::RMC)
        << "a void RMC is still an RMC";
    testing::expectSameValues(fix, testing::valuesOf(record));
}

}  // namespace
}  // namespace torven
