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

class NmeaTime : public ::testing::Test {
protected:
    void setClock(WORD day, WORD hour, WORD minute, WORD second) {
        const SYSTEMTIME now{2024, 3, 0, day, hour, minute, second, 0};
        ASSERT_TRUE(standin::setSystemClock(now));
    }
    void TearDown() override { standin::useRealSystemClock(); }
};

TEST_F(NmeaTime, TakesTheTimeOfDayFromTheSentenceAndTheDateFromTheClock) {
    setClock(2, 8, 0, 0);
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
        {"second 60", 123560.0, 0},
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

TEST_F(NmeaTime, AFixFromBeforeMidnightReadAfterItGetsTheNewDate) {
    setClock(3, 0, 0, 1);
    EXPECT_EQ(nmeaTimeToFileTime(235959.0), at(hms(23, 59, 59) + 86400));
}

}  // namespace
}  // namespace torven
