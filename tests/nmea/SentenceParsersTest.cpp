#include "nmea/SentenceParsers.h"

#include "RecordValues.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace torven {
namespace {

using testing::degrees;
using testing::RecordValues;

struct ParserCase {
    const char* legend;
    void (*parse)(FixRecord&, std::string_view) noexcept;
    const char* body;
    // Applied to the preset values: what the parser must have changed.
    std::function<void(RecordValues&)> change;
};

const ParserCase parserCases[] = {
    {"GGA with a fix", parseGga,
     "123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r",
     [](RecordValues& v) {
         v.utcTime = 123519;
         v.latitude = degrees(48, 7.038);
         v.longitude = degrees(11, 31.0);
         v.fixQuality = 1;
         v.satellitesUsed = 8;
         v.hdop = 0.9;
         v.altitude = 545.4;
         v.geoidSeparation = 46.9;
     }},
    {"GGA south and west", parseGga,
     "123519,4807.038,S,01131.000,W,2,08,0.9,545.4,M,46.9,M,,*47\r",
     [](RecordValues& v) {
         v.utcTime = 123519;
         v.latitude = -degrees(48, 7.038);
         v.longitude = -degrees(11, 31.0);
         v.fixQuality = 2;
         v.satellitesUsed = 8;
         v.hdop = 0.9;
         v.altitude = 545.4;
         v.geoidSeparation = 46.9;
     }},
    {"GGA without a fix stores absent position and quality 0", parseGga,
     ",,,,,0,00,99.99,,,,,,*48\r",
     [](RecordValues& v) {
         v.utcTime = NoValue;
         v.latitude = NoValue;
         v.longitude = NoValue;
         v.fixQuality = 0;
         v.satellitesUsed = 0;
         v.hdop = 99.99;
         v.altitude = NoValue;
         v.geoidSeparation = NoValue;
     }},
    {"GGA ending after HDOP leaves altitude and geoid alone", parseGga,
     "123519,4807.038,N,01131.000,E,1,08,0.9*47",
     [](RecordValues& v) {
         v.utcTime = 123519;
         v.latitude = degrees(48, 7.038);
         v.longitude = degrees(11, 31.0);
         v.fixQuality = 1;
         v.satellitesUsed = 8;
         v.hdop = 0.9;
     }},
    {"lower-case hemisphere letters do not negate", parseGga,
     "123519,4807.038,s,01131.000,w,1,08,0.9,545.4,M,46.9,M,,*47",
     [](RecordValues& v) {
         v.utcTime = 123519;
         v.latitude = degrees(48, 7.038);
         v.longitude = degrees(11, 31.0);
         v.fixQuality = 1;
         v.satellitesUsed = 8;
         v.hdop = 0.9;
         v.altitude = 545.4;
         v.geoidSeparation = 46.9;
     }},
    {"a number field that is not a number stores 0", parseGga,
     "12x519,4807.038,N,01131.000,E,one,08,high,545.4,M,46.9,M,,*47",
     [](RecordValues& v) {
         v.utcTime = 12;
         v.latitude = degrees(48, 7.038);
         v.longitude = degrees(11, 31.0);
         v.fixQuality = 0;
         v.satellitesUsed = 8;
         v.hdop = 0;
         v.altitude = 545.4;
         v.geoidSeparation = 46.9;
     }},
    {"VTG", parseVtg, "054.7,T,034.4,M,005.5,N,010.2,K*48\r",
     [](RecordValues& v) {
         v.trueCourse = 54.7;
         v.magneticCourse = 34.4;
         v.speedKnots = 5.5;
     }},
    {"VTG with empty courses", parseVtg, ",T,,M,0.02,N,0.04,K*48\r",
     [](RecordValues& v) {
         v.trueCourse = NoValue;
         v.magneticCourse = NoValue;
         v.speedKnots = 0.02;
     }},
    {"RMC with status A", parseRmc,
     "081836,A,3751.65,S,14507.36,E,000.0,360.0,130998,011.3,E*62\r",
     [](RecordValues& v) {
         v.utcTime = 81836;
         v.latitude = -degrees(37, 51.65);
         v.longitude = degrees(145, 7.36);
         v.speedKnots = 0;
         v.trueCourse = 360;
     }},
    {"RMC with status V stores nothing", parseRmc,
     "081836,V,3751.65,S,14507.36,E,000.0,360.0,130998,011.3,E*62\r",
     [](RecordValues&) {}},
    {"RMC cut before its status stores nothing", parseRmc, "081836*62", [](RecordValues&) {}},
    {"GLL with status A", parseGll, "4916.45,N,12311.12,W,225444,A,*1D\r",
     [](RecordValues& v) {
         v.latitude = degrees(49, 16.45);
         v.longitude = -degrees(123, 11.12);
         v.utcTime = 225444;
     }},
    {"GLL of the old form without status stores nothing", parseGll,
     "4916.45,N,12311.12,W,225444*31\r", [](RecordValues&) {}},
    {"GLL with status V stores nothing", parseGll, "4916.45,N,12311.12,W,225444,V,*1D\r",
     [](RecordValues&) {}},
    {"GSA keeps the PRNs given, in order", parseGsa,
     "A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r",
     [](RecordValues& v) {
         v.fixType = 3;
         v.usedPrns = {4, 5, 9, 12, 24};
         v.satellitesUsed = 5;
         v.pdop = 2.5;
         v.hdop = 1.3;
         v.vdop = 2.1;
     }},
    {"GSA with no PRN", parseGsa, "A,1,,,,,,,,,,,,,99.0,99.0,99.0*00\r",
     [](RecordValues& v) {
         v.fixType = 1;
         v.usedPrns = {};
         v.satellitesUsed = 0;
         v.pdop = 99;
         v.hdop = 99;
         v.vdop = 99;
     }},
    {"GSA keeps PRN 00 and twelve PRNs at most", parseGsa,
     "A,3,00,01,02,03,04,05,06,07,08,09,10,11,2.5,1.3,*39\r",
     [](RecordValues& v) {
         v.fixType = 3;
         v.usedPrns = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
         v.satellitesUsed = 12;
         v.pdop = 2.5;
         v.hdop = 1.3;
         v.vdop = NoValue;
     }},
    {"GSA ending after its fix mode", parseGsa, "A,3*39",
     [](RecordValues& v) {
         v.fixType = 3;
         v.usedPrns = {};
         v.satellitesUsed = 0;
     }},
    {"proprietary position", parsePzxfi, "123519.00,4807.038,N,01131.000,E,545.4,12.5*5D\r",
     [](RecordValues& v) {
         v.utcTime = 123519;
         v.latitude = degrees(48, 7.038);
         v.longitude = degrees(11, 31.0);
         v.altitude = 545.4;
         v.errorRadius = 12.5;
     }},
    // $PZXFI,123520.00,4807.100,N,01131.000,E,*47: the fields after the empty one
    // before "*" are absent too, not left as an earlier sentence had them.
    {"proprietary sentence ending in an empty altitude: no error radius either", parsePzxfi,
     "123520.00,4807.100,N,01131.000,E,*47\r",
     [](RecordValues& v) {
         v.utcTime = 123520;
         v.latitude = degrees(48, 7.1);
         v.longitude = degrees(11, 31.0);
         v.altitude = NoValue;
         v.errorRadius = NoValue;
     }},
    {"GSA ending in an empty PRN field: the dilutions are absent", parseGsa, "A,3,04,*39\r",
     [](RecordValues& v) {
         v.fixType = 3;
         v.usedPrns = {4};
         v.satellitesUsed = 1;
         v.pdop = NoValue;
         v.hdop = NoValue;
         v.vdop = NoValue;
     }},
    // An impossible value is absent, as an empty field is; the others are read.
    {"proprietary position with 67 minutes and 191 degrees", parsePzxfi,
     "123519.00,4867.040,N,19100.000,E,545.4,12.5*5D\r",
     [](RecordValues& v) {
         v.utcTime = 123519;
         v.latitude = NoValue;
         v.longitude = NoValue;
         v.altitude = 545.4;
         v.errorRadius = 12.5;
     }},
    {"GGA with latitude 95: the longitude is read", parseGga,
     "123519,9500.000,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r",
     [](RecordValues& v) {
         v.utcTime = 123519;
         v.latitude = NoValue;
         v.longitude = degrees(11, 31.0);
         v.fixQuality = 1;
         v.satellitesUsed = 8;
         v.hdop = 0.9;
         v.altitude = 545.4;
         v.geoidSeparation = 46.9;
     }},
    {"RMC with longitude 191", parseRmc,
     "081836,A,3751.65,S,19100.00,E,000.0,360.0,130998,011.3,E*62\r",
     [](RecordValues& v) {
         v.utcTime = 81836;
         v.latitude = -degrees(37, 51.65);
         v.longitude = NoValue;
         v.speedKnots = 0;
         v.trueCourse = 360;
     }},
    {"GLL with 60 minutes of latitude", parseGll, "4960.00,N,12311.12,W,225444,A,*1D\r",
     [](RecordValues& v) {
         v.latitude = NoValue;
         v.longitude = -degrees(123, 11.12);
         v.utcTime = 225444;
     }},
    {"proprietary sentence with an empty position", parsePzxfi, "123519.00,,,,,545.4,12.5*5D\r",
     [](RecordValues& v) {
         v.utcTime = 123519;
         v.latitude = NoValue;
         v.longitude = NoValue;
         v.altitude = 545.4;
         v.errorRadius = 12.5;
     }},
};

// An error radius is a distance: none that is zero or less, or not finite, is kept.
TEST(SentenceParsers, AnErrorRadiusThatIsNoDistanceIsAbsent) {
    const struct {
        const char* radius;
        double stored;
    } cases[] = {
        {"12.5", 12.5}, {"0.1", 0.1}, {"0", NoValue},      {"0.0", NoValue},
        {"-0", NoValue}, {"-5", NoValue}, {"nan", NoValue}, {"inf", NoValue},
        {"1e400", NoValue}, {"", NoValue},
    };
    for (const auto& c : cases) {
        const std::string body =
            std::string("123519.00,4807.038,N,01131.000,E,545.4,") + c.radius + "*5D\r";
        SCOPED_TRACE(std::string(body.begin(), body.end()));
        FixRecord record;
        testing::presetRecord(record);
        parsePzxfi(record, body);
        RecordValues expected = testing::presetValues();
        expected.utcTime = 123519;
        expected.latitude = degrees(48, 7.038);
        expected.longitude = degrees(11, 31.0);
        expected.altitude = 545.4;
        expected.errorRadius = c.stored;
        testing::expectSameValues(expected, testing::valuesOf(record));
    }
}

TEST(SentenceParsers, StoreExactlyTheirFields) {
    for (const ParserCase& c : parserCases) {
        SCOPED_TRACE(c.legend);
        FixRecord record;
        testing::presetRecord(record);
        c.parse(record, c.body);

        RecordValues expected = testing::presetValues();
        c.change(expected);
        testing::expectSameValues(expected, testing::valuesOf(record));
    }
}

TEST(SentenceParsers, GgaAfterGsaTakesOverTheSatelliteCount) {
    FixRecord record;
    parseGsa(record, "A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39");
    ASSERT_EQ(record.satellitesUsed, 5);

    parseGga(record, "123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47");
    EXPECT_EQ(record.satellitesUsed, 8);
    EXPECT_EQ(record.usedPrns.size(), 5u) << "the PRN list belongs to GSA alone";

    // A GGA that ends before its count keeps the GSA count.
    parseGsa(record, "A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39");
    parseGga(record, "123520,4807.038,N,01131.000,E,1*47");
    EXPECT_EQ(record.satellitesUsed, 5);
}

}  // namespace
}  // namespace torven
