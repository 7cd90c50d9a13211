#include "nmea/NmeaTime.h"

#include <standin/Clock.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torven {
namespace {

// FILETIME values of instants on 2 and 3 March 2024, UTC.
constexpr std::uint64_t at(std::uint64_t seconds, std::uint64_t milliseconds = 0) {
    constexpr std::uint64_t midnight2March2024 = 133538112000000000ull;
    return midnight2March2024 + seconds * 10000000ull + milliseconds * 10000ull;
}
constexpr std::uint64_t hms(int h, int m, int s) { return (h * 60ull + m) * 60ull + s; }

// FILETIME of a UTC date and time.
std::uint64_t utc(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second,
                  WORD milliseconds = 0) {
    const SYSTEMTIME time{year, month, 0, day, hour, minute, second, milliseconds};
    FILETIME fileTime{};
    EXPECT_TRUE(SystemTimeToFileTime(&time, &fileTime));
    return (std::uint64_t{fileTime.dwHighDateTime} << 32) | fileTime.dwLowDateTime;
}

class NmeaTime : public ::testing::Test {
protected:
    void setClock(WORD day, WORD hour, WORD minute, WORD second) {
        const SYSTEMTIME now{2024, 3, 0, day, hour, minute, second, 0};
        ASSERT_TRUE(standin::setSystemClock(now));
    }
    void TearDown() override { standin::useRealSystemClock(); }
};

// At noon every time of day lies within twelve hours of the clock on its own date.
TEST_F(NmeaTime, TakesTheTimeOfDayFromTheSentenceAndTheDateFromTheClock) {
    setClock(2, 12, 0, 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        const char* legend;
        double utcTime;
        std::uint64_t expected;
    } cases[] = {
        {"whole seconds", 123519.0, at(hms(12, 35, 19))},
        {"a quarter second, one hour digit", 93519.25, at(hms(9, 35, 19), 250)},
        {"seconds past midnight", 5.25, at(5, 250)},
        {"the last millisecond of the day", 235959.999, at(hms(23, 59, 59), 999)},
        {"rounded to the nearest millisecond", 123519.9996, at(hms(12, 35, 20))},
        {"hour 99", 996000.0, 0},
        {"hour 24", 240000.0, 0},
        {"minute 60", 126000.0, 0},
        {"second 60 before the day's last minute", 123560.0, 0},
        {"second 60 in the hour's last minute", 225960.0, 0},
        {"second 61 after the day's last minute", 235961.0, 0},
        {"a leap second rounded up into second 61", 235960.9996, 0},
        {"negative", -1.0, 0},
        {"negative zero", -0.0, 0},
        {"one million", 1e6, 0},
        {"rounds up to one million", 999999.9996, 0},
        {"huge", 1e300, 0},
        {"the absent marker", std::numeric_limits<double>::max(), 0},
        {"not a number", nan, 0},
        {"infinity", infinity, 0},
        {"negative infinity", -infinity, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(nmeaTimeToFileTime(c.utcTime), c.expected);
    }
}

// Of the clock's date and the days either side, a fix takes the one that puts it
// nearest to the clock.
TEST_F(NmeaTime, AFixTakesTheDateThatPutsItNearestToTheClock) {
    const struct {
        const char* legend;
        SYSTEMTIME clock;
        double utcTime;
        std::uint64_t expected;
    } cases[] = {
        {"before midnight, read a second after it", {2024, 3, 0, 3, 0, 0, 1, 0}, 235959.999,
         utc(2024, 3, 2, 23, 59, 59, 999)},
        {"midnight, read a second before it", {2024, 3, 0, 2, 23, 59, 59, 0}, 0.0,
         utc(2024, 3, 3, 0, 0, 0)},
        {"the end of a leap February, read in March", {2024, 3, 0, 1, 0, 0, 2, 0}, 235958.0,
         utc(2024, 2, 29, 23, 59, 58)},
        {"the first of March, read on the 29th of February", {2024, 2, 0, 29, 23, 59, 58, 0},
         1.0, utc(2024, 3, 1, 0, 0, 1)},
        {"the end of February in a common year", {2023, 2, 0, 28, 23, 59, 59, 0}, 0.5,
         utc(2023, 3, 1, 0, 0, 0, 500)},
        {"the year's last second, read in the new year", {2025, 1, 0, 1, 0, 0, 0, 500},
         235959.0, utc(2024, 12, 31, 23, 59, 59)},
        {"the new year, read in the old one", {2024, 12, 0, 31, 23, 59, 59, 900}, 0.0,
         utc(2025, 1, 1, 0, 0, 0)},
        {"a minute ahead of the clock on the 31st of January", {2024, 1, 0, 31, 23, 59, 30, 0}, 30.0,
         utc(2024, 2, 1, 0, 0, 30)},
        {"far from midnight: the clock's date", {2024, 3, 0, 2, 8, 0, 0, 0}, 123519.0,
         utc(2024, 3, 2, 12, 35, 19)},
        {"eleven hours behind the clock: the same date", {2024, 3, 0, 2, 23, 0, 0, 0}, 120000.0,
         utc(2024, 3, 2, 12, 0, 0)},
        {"just over twelve hours behind the clock: the next date", {2024, 3, 0, 2, 12, 0, 1, 0},
         0.0, utc(2024, 3, 3, 0, 0, 0)},
        {"just over twelve hours ahead of the clock: the date before",
         {2024, 3, 0, 2, 11, 59, 59, 0}, 235959.999, utc(2024, 3, 1, 23, 59, 59, 999)},
        {"exactly twelve hours behind: the clock's date", {2024, 3, 0, 2, 12, 0, 0, 0}, 0.0,
         utc(2024, 3, 2, 0, 0, 0)},
        {"exactly twelve hours ahead: the clock's date", {2024, 3, 0, 2, 11, 0, 0, 0}, 230000.0,
         utc(2024, 3, 2, 23, 0, 0)},
        {"a time that is none is still none at midnight", {2024, 3, 0, 3, 0, 0, 1, 0}, 240000.0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_TRUE(standin::setSystemClock(c.clock));
        EXPECT_EQ(nmeaTimeToFileTime(c.utcTime), c.expected);
    }
}

// A receiver sends second 60 during a leap second, which UTC inserts after
// 23:59:59 of the last day of June or December. FILETIME counts no leap seconds, so
// the fix is placed at the last millisecond of its day, on the date as above.
TEST_F(NmeaTime, TheLeapSecondIsTheLastMillisecondOfItsDay) {
    const struct {
        const char* legend;
        SYSTEMTIME clock;
        double utcTime;
        std::uint64_t expected;
    } cases[] = {
        {"23:59:60, read during it", {2016, 12, 0, 31, 23, 59, 59, 999}, 235960.0,
         utc(2016, 12, 31, 23, 59, 59, 999)},
        {"23:59:60.5", {2016, 12, 0, 31, 23, 59, 59, 999}, 235960.5,
         utc(2016, 12, 31, 23, 59, 59, 999)},
        {"23:59:60.999", {2016, 12, 0, 31, 23, 59, 59, 999}, 235960.999,
         utc(2016, 12, 31, 23, 59, 59, 999)},
        {"23:59:60, read after midnight", {2017, 1, 0, 1, 0, 0, 1, 0}, 235960.0,
         utc(2016, 12, 31, 23, 59, 59, 999)},
        {"23:59:60 at the end of June", {2015, 6, 0, 30, 23, 59, 59, 0}, 235960.0,
         utc(2015, 6, 30, 23, 59, 59, 999)},
        {"the second after it", {2017, 1, 0, 1, 0, 0, 1, 0}, 0.0, utc(2017, 1, 1, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_TRUE(standin::setSystemClock(c.clock));
        EXPECT_EQ(nmeaTimeToFileTime(c.utcTime), c.expected);
    }
}

}  // namespace
}  // namespace torven
