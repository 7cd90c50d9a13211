/*
 * Checks the conversions between calendar fields and FILETIME ticks, and the clock that reports
 * the present time in both forms. One table of instants serves both directions: its fields are
 * converted and compared with its ticks, then its ticks are converted back and compared with its
 * fields. Separate tests cover values outside the accepted range and null pointers. The clock
 * tests replace the system time for the whole process, so their fixture puts the real clock back
 * after each one.
 */
#include <platform/Kernel.h>
#include <standin/Clock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

ULONGLONG ticksOf(const FILETIME& time) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. For the Unix epoch, 0x019DB1DE and 0xD53E8000 join to 0x019DB1DED53E8000.
    return (ULONGLONG{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

FILETIME fileTimeOf(ULONGLONG ticks) {
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The weekday comes last here so that it can be left out, although SYSTEMTIME stores it third,
// between month and day.
SYSTEMTIME makeTime(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0,
                    WORD second = 0, WORD milliseconds = 0, WORD dayOfWeek = 0) {
    return SYSTEMTIME{year, month, dayOfWeek, day, hour, minute, second, milliseconds};
}

// Ticks from the Unix epoch, worked out apart from the calendar code under test.
constexpr ULONGLONG unixTicks(ULONGLONG seconds, ULONGLONG milliseconds = 0) {
    // A tick is 100 nanoseconds, counted from 1 January 1601. The constant is the 134774 days from
    // then to 1970, at 864000000000 ticks a day.
    return 116444736000000000ULL + seconds * 10000000ULL + milliseconds * 10000ULL;
}

struct ValidTime {
    const char* legend;
    SYSTEMTIME time;
    ULONGLONG ticks;
    // The weekday expected back from the ticks, held apart from time.wDayOfWeek, which is input
    // and may be wrong on purpose.
    WORD dayOfWeek;  // 0 is Sunday
};

// In the 2024 rows 1709164800 is midnight on 29 February and 45296 is 12:34:56 in seconds. The
// first year has 365 days, or 315360000000000 ticks, and its last millisecond begins 10000 ticks
// earlier.
const ValidTime validTimes[] = {
    {"first instant", makeTime(1601, 1, 1), 0, 1},
    {"last instant of the first year", makeTime(1601, 12, 31, 23, 59, 59, 999),
     315359999990000ULL, 1},
    {"Unix epoch", makeTime(1970, 1, 1), unixTicks(0), 4},
    {"leap day of a year divisible by 4", makeTime(2024, 2, 29, 12, 34, 56, 789),
     unixTicks(1709164800 + 45296, 789), 4},
    {"day after a leap day", makeTime(2024, 3, 1), unixTicks(1709164800 + 86400), 5},
    {"leap day of a year divisible by 400", makeTime(2000, 2, 29, 23, 59, 59, 999),
     unixTicks(951868799, 999), 2},
    {"end of February in a century year", makeTime(2100, 2, 28), unixTicks(4107456000), 0},
    {"day of week given is ignored", makeTime(2024, 2, 29, 12, 34, 56, 789, 6),
     unixTicks(1709164800 + 45296, 789), 4},
    {"last instant", makeTime(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ULL, 5},
};

TEST(SystemTimeToFileTime, AcceptsEveryValidEdge) {
    for (const ValidTime& c : validTimes) {
        SCOPED_TRACE(c.legend);
        FILETIME converted{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.time, &converted));
        EXPECT_EQ(ticksOf(converted), c.ticks);
    }
}

TEST(FileTimeToSystemTime, InvertsSystemTimeToFileTime) {
    for (const ValidTime& c : validTimes) {
        SCOPED_TRACE(c.legend);
        const FILETIME fileTime = fileTimeOf(c.ticks);
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &back));
        SYSTEMTIME expected = c.time;
        // Only the weekday may differ from the input: the row that passes in 6 must come back with
        // 4, a Thursday.
        expected.wDayOfWeek = c.dayOfWeek;
        // SYSTEMTIME is eight 16-bit fields without padding, so comparing the bytes compares
        // exactly the fields.
        EXPECT_EQ(memcmp(&back, &expected, sizeof(back)), 0)
            << back.wYear << '-' << back.wMonth << '-' << back.wDay << ' ' << back.wHour << ':'
            << back.wMinute << ':' << back.wSecond << '.' << back.wMilliseconds << " weekday "
            << back.wDayOfWeek;
    }
}

// Each row breaks one limit. 1900 is divisible by 100 but not by 400, so it has no leap day, and
// the 1600 row lies one millisecond before the first valid instant.
TEST(SystemTimeToFileTime, RejectsOutOfRangeFields) {
    const struct {
        const char* legend;
        SYSTEMTIME time;
    } cases[] = {
        {"29 February of a common year", makeTime(2023, 2, 29)},
        {"29 February of a century year", makeTime(1900, 2, 29)},
        {"31 April", makeTime(2024, 4, 31)},
        {"day 0", makeTime(2024, 1, 0)},
        {"day 32", makeTime(2024, 1, 32)},
        {"month 0", makeTime(2024, 0, 1)},
        {"month 13", makeTime(2024, 13, 1)},
        {"hour 24", makeTime(2024, 1, 1, 24)},
        {"minute 60", makeTime(2024, 1, 1, 0, 60)},
        {"second 60", makeTime(2024, 1, 1, 0, 0, 60)},
        {"millisecond 1000", makeTime(2024, 1, 1, 0, 0, 0, 1000)},
        {"year 1600", makeTime(1600, 12, 31, 23, 59, 59, 999)},
        {"year 30828", makeTime(30828, 1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Two different nonzero halves, so that a partial write to the output shows up in either
        // of them.
        FILETIME untouched{0x12345678, 0x9ABCDEF0};
        // Cleared in every round; otherwise the error left by the row before would satisfy the
        // check.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SystemTimeToFileTime(&c.time, &untouched));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(untouched.dwLowDateTime, 0x12345678u);
        EXPECT_EQ(untouched.dwHighDateTime, 0x9ABCDEF0u);
    }
}

TEST(FileTimeToSystemTime, AcceptsValuesBelowTheSignBitOnly) {
    const FILETIME largest = fileTimeOf(0x7FFFFFFFFFFFFFFFULL);
    SYSTEMTIME time{};
    ASSERT_TRUE(FileTimeToSystemTime(&largest, &time));
    // This direction reaches into the year 30828, which SystemTimeToFileTime refuses, so the value
    // cannot make the round trip. The ticks end in 4775807 within the second, and the part below a
    // millisecond is cut off to give 477.
    const SYSTEMTIME expected = makeTime(30828, 9, 14, 2, 48, 5, 477, 4);
    EXPECT_EQ(memcmp(&time, &expected, sizeof(time)), 0);

    // One tick above the largest accepted value.
    const FILETIME signBit = fileTimeOf(0x8000000000000000ULL);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(FileTimeToSystemTime(&signBit, &time));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SystemTime, ConversionsRejectNullPointers) {
    const SYSTEMTIME time = makeTime(2024, 1, 1);
    FILETIME fileTime{};
    SYSTEMTIME systemTime{};
    EXPECT_FALSE(SystemTimeToFileTime(nullptr, &fileTime));
    EXPECT_FALSE(SystemTimeToFileTime(&time, nullptr));
    EXPECT_FALSE(FileTimeToSystemTime(nullptr, &systemTime));
    EXPECT_FALSE(FileTimeToSystemTime(&fileTime, nullptr));
}

class TestClock : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends the test early, so a fixed time cannot carry over into later
    // tests.
    void TearDown() override { standin::useRealSystemClock(); }
};

TEST_F(TestClock, ReportsTheFixedInstantWithItsWeekday) {
    // Sunday is passed in for a Thursday; the clock must work out the weekday from the date and
    // not repeat what it was given.
    ASSERT_TRUE(standin::setSystemClock(makeTime(2024, 2, 29, 12, 34, 56, 789, 0)));
    SYSTEMTIME now{};
    GetSystemTime(&now);
    const SYSTEMTIME expected = makeTime(2024, 2, 29, 12, 34, 56, 789, 4);
    EXPECT_EQ(memcmp(&now, &expected, sizeof(now)), 0);

    FILETIME fileNow{};
    GetSystemTimeAsFileTime(&fileNow);
    EXPECT_EQ(ticksOf(fileNow), unixTicks(1709164800 + 45296, 789));
}

TEST_F(TestClock, RefusesAnInvalidTimeAndKeepsTheOldOne) {
    // A known time is set first, so that keeping it can be told apart from falling back to the
    // real clock.
    ASSERT_TRUE(standin::setSystemClock(makeTime(2001, 1, 1)));
    EXPECT_FALSE(standin::setSystemClock(makeTime(2023, 2, 29)));
    FILETIME fileNow{};
    GetSystemTimeAsFileTime(&fileNow);
    EXPECT_EQ(ticksOf(fileNow), unixTicks(978307200));
}

TEST_F(TestClock, RealClockFollowsTheMachineInMilliseconds) {
    // Fixed to 2001 first, so the checks below fail if the switch back to the real clock has no
    // effect.
    ASSERT_TRUE(standin::setSystemClock(makeTime(2001, 1, 1)));
    standin::useRealSystemClock();
    const auto machine = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    FILETIME fileNow{};
    GetSystemTimeAsFileTime(&fileNow);
    const ULONGLONG ticks = ticksOf(fileNow);
    EXPECT_EQ(ticks % 10000, 0u) << "not whole milliseconds";
    // Made signed before the subtraction, as the difference from the machine's clock can be
    // negative. The two seconds allowed cover delays between the two readings.
    const auto reported = static_cast<long long>((ticks - unixTicks(0)) / 10000);
    EXPECT_LT(std::abs(reported - machine), 2000) << "off the machine's clock";

    SYSTEMTIME now{};
    GetSystemTime(&now);
    EXPECT_GE(now.wYear, 2024);
}

}  // namespace
