// The instants a replay's sentences set the clock to: they follow the driver's own
// checksum and time-of-day rules, so that the clock moves on exactly the sentences
// whose time the driver reads.
#include "capture/CaptureClock.h"

#include "NmeaText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

using sim::Ticks;

constexpr Ticks ticksPerSecond = 10000000;
// 2024-03-02 00:00 UTC, in FILETIME ticks.
constexpr Ticks march2 = 133538112000000000ULL;

// "$" + body + "*" + its checksum + tail.
std::string sentence(const std::string& body, const char* tail = "\r\n") {
    return "$" + body + "*" + torven::testing::checksumDigits(body) + tail;
}

// An RMC dates the text; then the sentence under test, whose time is asked for.
std::optional<Ticks> timeAfterRmc(const std::string& tested) {
    sim::SentenceTimes times;
    const std::optional<Ticks> dated =
        times.push(sentence("GPRMC,120000.00,A,4807.038,N,01131.000,E,0.0,0.0,020324,,,A"));
    EXPECT_EQ(dated, march2 + 12 * 3600 * ticksPerSecond);
    return times.push(tested);
}

TEST(SentenceTimes, FollowTheDriversChecksumAndTimeRules) {
    struct Case {
        const char* legend;
        std::string tested;
        std::optional<Ticks> instant;  // on the RMC's date
    } const cases[] = {
        {"a plain GGA", sentence("GPGGA,120001.50,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,"),
         march2 + (12 * 3600 + 1) * ticksPerSecond + ticksPerSecond / 2},
        // The checksum is the one after the last "*"; an earlier one is summed.
        {"a \"*\" inside the sentence",
         sentence("GPGGA,120002.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,*1,M,,"),
         march2 + (12 * 3600 + 2) * ticksPerSecond},
        {"white space after the checksum",
         sentence("GPGGA,120003.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,", " \r\n"),
         march2 + (12 * 3600 + 3) * ticksPerSecond},
        {"a bad checksum", "$GPGGA,120004.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,*00\r\n",
         std::nullopt},
        // The field is read as the number the driver reads: 1200.5 is 00:12:00.5,
        // nearest the clock on the day of the RMC.
        {"a time of four digits",
         sentence("GPGGA,1200.5,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,"),
         march2 + (12 * 60) * ticksPerSecond + ticksPerSecond / 2},
        {"an empty time", sentence("GPGGA,,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,"),
         std::nullopt},
        {"hour 24", sentence("GPGGA,240000.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(timeAfterRmc(c.tested), c.instant);
    }
}

}  // namespace
