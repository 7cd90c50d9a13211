// The readable table: every row within 120 columns whatever the receiver gives, the
// date and the PRNs used on lines of their own, each said again only when it changes.
#include "sinks/Output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim::DataFields;

// FILETIME of a UTC day and second: 100 ns ticks since 1601-01-01.
sim::Timestamp at(int daysSince1970, int second) {
    constexpr std::uint64_t unixEpoch = 116444736000000000ull;
    return {unixEpoch + (static_cast<std::uint64_t>(daysSince1970) * 86400 + second) * 10000000ull};
}

void set(DataFields& fields, const PROPERTYKEY& key, sim::Value value) {
    for (std::size_t i = 0; i < sim::dataFieldCount; ++i) {
        if (sim::dataFieldNames[i].key == &key) {
            fields[i] = std::move(value);
        }
    }
}

// The widest values of each field.
DataFields widest(sim::Timestamp time, std::vector<std::int64_t> prns) {
    DataFields fields{};
    set(fields, SENSOR_DATA_TYPE_TIMESTAMP, time);
    set(fields, SENSOR_DATA_TYPE_LATITUDE_DEGREES, -89.999999);
    set(fields, SENSOR_DATA_TYPE_LONGITUDE_DEGREES, -179.999999);
    set(fields, SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, -8848.123);
    set(fields, SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS, -8848.123);
    set(fields, SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, 999.99);
    set(fields, SENSOR_DATA_TYPE_FIX_QUALITY, std::int64_t{8});
    set(fields, SENSOR_DATA_TYPE_FIX_TYPE, std::int64_t{3});
    set(fields, SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, 99.9f);
    set(fields, SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION, 99.9f);
    set(fields, SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION, 99.9f);
    set(fields, SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, std::int64_t{12});
    set(fields, SENSOR_DATA_TYPE_SPEED_KNOTS, 999.99f);
    set(fields, SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, 359.99f);
    set(fields, SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES, 359.99f);
    set(fields, SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, std::move(prns));
    return fields;
}

std::vector<std::string> tableOf(const std::vector<DataFields>& rows) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&text, &size);
    {
        const std::unique_ptr<sim::Output> table = sim::makeTableOutput(stream);
        table->state(SENSOR_STATE_READY);
        for (const DataFields& row : rows) {
            table->data(row);
        }
    }
    std::fclose(stream);
    std::vector<std::string> lines;
    std::istringstream read(std::string(text, size));
    std::free(text);
    for (std::string line; std::getline(read, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(TableOutput, FitsIn120ColumnsAndSaysTheDateAndThePrnsWhenTheyChange) {
    const std::vector<std::int64_t> twelve = {193, 194, 195, 196, 197, 198, 199, 200, 120, 121, 122, 123};
    const int day = 20809;  // 2026-12-22
    const std::vector<std::string> lines = tableOf({
        widest(at(day, 86399), twelve),
        widest(at(day + 1, 0), twelve),  // past midnight
        widest(at(day + 1, 1), {4, 5}),
        widest(at(day + 1, 2), {4, 5}),
        widest(at(day + 1, 3), {}),
    });
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 120u) << line;
    }
    std::vector<std::string> starts;
    for (const std::string& line : lines) {
        starts.push_back(line.substr(0, line.find(" -89.999999")));
    }
    const std::vector<std::string> expected = {
        "EVENT  TIME           LATITUDE   LONGITUDE  ALT MSL  ALT ELL  ERROR QUAL FIX HDOP PDOP "
        "VDOP SATS  KNOTS   TRUE    MAG",
        "state  READY (0)",
        "date   2026-12-22",
        "PRNs   193,194,195,196,197,198,199,200,120,121,122,123",
        "data   23:59:59.000",
        "date   2026-12-23",
        "data   00:00:00.000",
        "PRNs   4,5",
        "data   00:00:01.000",
        "data   00:00:02.000",
        "PRNs   none",
        "data   00:00:03.000",
    };
    EXPECT_EQ(starts, expected);
    EXPECT_NE(lines[4].find(" -89.999999 -179.999999 -8848.123 -8848.123 999.99    8   3 99.9 99.9 "
                            "99.9   12 999.99 359.99 359.99"),
              std::string::npos)
        << lines[4];
}

TEST(TableOutput, ARowWithoutATimeOrPrnsSaysSo) {
    const std::vector<std::string> lines = tableOf({DataFields{}});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "PRNs   -");
    EXPECT_EQ(lines[3].substr(0, 20), "data   -            ");
}

}  // namespace
