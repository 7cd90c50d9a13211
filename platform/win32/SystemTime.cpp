// System time and its FILETIME form: 100-nanosecond ticks since 1601-01-01 UTC in
// the proleptic Gregorian calendar. The clock is the machine's unless a test fixed it.
#include <platform/Kernel.h>
#include <standin/Clock.h>

#include <atomic>
#include <ctime>

namespace {

constexpr ULONGLONG ticksPerMillisecond = 10000;
constexpr ULONGLONG millisecondsPerDay = 86400000;
constexpr LONGLONG ticksAtUnixEpoch = 116444736000000000;  // 1970-01-01
constexpr ULONGLONG firstInvalidFileTime = 0x8000000000000000;

// 1601 opens a 400-year cycle of the calendar, which makes the year arithmetic
// below exact without offsets.
constexpr WORD firstYear = 1601;
constexpr WORD lastYear = 30827;
constexpr LONGLONG daysPer400Years = 146097;
constexpr LONGLONG daysPer100Years = 36524;
constexpr LONGLONG daysPer4Years = 1461;

constexpr WORD daysBeforeMonth[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// The sentinel lies above every FILETIME that converts to a SYSTEMTIME.
constexpr ULONGLONG realClock = ~ULONGLONG{0};
std::atomic<ULONGLONG> fixedClock{realClock};

bool isLeapYear(unsigned year) noexcept {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned daysInMonth(unsigned year, unsigned month) noexcept {
    const unsigned days = daysBeforeMonth[month] - daysBeforeMonth[month - 1];
    return month == 2 && isLeapYear(year) ? days + 1 : days;
}

bool toTicks(const SYSTEMTIME& time, ULONGLONG& ticks) noexcept {
    if (time.wYear < firstYear || time.wYear > lastYear || time.wMonth < 1 ||
        time.wMonth > 12 || time.wDay < 1 || time.wDay > daysInMonth(time.wYear, time.wMonth) ||
        time.wHour > 23 || time.wMinute > 59 || time.wSecond > 59 ||
        time.wMilliseconds > 999) {
        return false;
    }
    const ULONGLONG years = time.wYear - firstYear;
    ULONGLONG days = years * 365 + years / 4 - years / 100 + years / 400 +
                     daysBeforeMonth[time.wMonth - 1] + time.wDay - 1;
    if (time.wMonth > 2 && isLeapYear(time.wYear)) {
        ++days;
    }
    const ULONGLONG milliseconds =
        days * millisecondsPerDay +
        ((time.wHour * 60ULL + time.wMinute) * 60 + time.wSecond) * 1000 + time.wMilliseconds;
    ticks = milliseconds * ticksPerMillisecond;
    return true;
}

// ticks must be below firstInvalidFileTime.
void fromTicks(ULONGLONG ticks, SYSTEMTIME& time) noexcept {
    const ULONGLONG milliseconds = ticks / ticksPerMillisecond;
    LONGLONG days = static_cast<LONGLONG>(milliseconds / millisecondsPerDay);
    const ULONGLONG ofDay = milliseconds % millisecondsPerDay;

    // 1601-01-01 was a Monday; Sunday is 0.
    time.wDayOfWeek = static_cast<WORD>((days + 1) % 7);

    LONGLONG year = firstYear + 400 * (days / daysPer400Years);
    days %= daysPer400Years;
    LONGLONG centuries = days / daysPer100Years;
    if (centuries == 4) {  // the last day of a leap 400th year
        centuries = 3;
    }
    days -= centuries * daysPer100Years;
    const LONGLONG quadrennia = days / daysPer4Years;
    days -= quadrennia * daysPer4Years;
    LONGLONG yearsInQuad = days / 365;
    if (yearsInQuad == 4) {  // the last day of a leap fourth year
        yearsInQuad = 3;
    }
    days -= yearsInQuad * 365;
    year += centuries * 100 + quadrennia * 4 + yearsInQuad;

    const bool leap = isLeapYear(static_cast<unsigned>(year));
    unsigned month = 1;
    while (month < 12) {
        const LONGLONG nextStart = daysBeforeMonth[month] + (leap && month >= 2 ? 1 : 0);
        if (days < nextStart) {
            break;
        }
        ++month;
    }
    const LONGLONG monthStart = daysBeforeMonth[month - 1] + (leap && month > 2 ? 1 : 0);

    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(days - monthStart + 1);
    time.wHour = static_cast<WORD>(ofDay / 3600000);
    time.wMinute = static_cast<WORD>(ofDay / 60000 % 60);
    time.wSecond = static_cast<WORD>(ofDay / 1000 % 60);
    time.wMilliseconds = static_cast<WORD>(ofDay % 1000);
}

ULONGLONG currentTicks() noexcept {
    const ULONGLONG fixed = fixedClock.load(std::memory_order_acquire);
    if (fixed != realClock) {
        return fixed;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const LONGLONG milliseconds =
        static_cast<LONGLONG>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return static_cast<ULONGLONG>(ticksAtUnixEpoch +
                                  milliseconds * static_cast<LONGLONG>(ticksPerMillisecond));
}

FILETIME toFileTime(ULONGLONG ticks) noexcept {
    FILETIME fileTime;
    fileTime.dwLowDateTime = static_cast<DWORD>(ticks);
    fileTime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return fileTime;
}

}  // namespace

TORVEN_PLATFORM_API void WINAPI GetSystemTime(LPSYSTEMTIME systemTime) {
    if (systemTime != nullptr) {
        fromTicks(currentTicks(), *systemTime);
    }
}

TORVEN_PLATFORM_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME fileTime) {
    if (fileTime != nullptr) {
        *fileTime = toFileTime(currentTicks());
    }
}

TORVEN_PLATFORM_API BOOL WINAPI SystemTimeToFileTime(LPCSYSTEMTIME systemTime,
                                                     LPFILETIME fileTime) {
    ULONGLONG ticks = 0;
    if (systemTime == nullptr || fileTime == nullptr || !toTicks(*systemTime, ticks)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *fileTime = toFileTime(ticks);
    return TRUE;
}

TORVEN_PLATFORM_API BOOL WINAPI FileTimeToSystemTime(LPCFILETIME fileTime,
                                                     LPSYSTEMTIME systemTime) {
    if (fileTime == nullptr || systemTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const ULONGLONG ticks = (ULONGLONG{fileTime->dwHighDateTime} << 32) | fileTime->dwLowDateTime;
    if (ticks >= firstInvalidFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    fromTicks(ticks, *systemTime);
    return TRUE;
}

namespace standin {

TORVEN_PLATFORM_API_CXX bool setSystemClock(const SYSTEMTIME& now) {
    ULONGLONG ticks = 0;
    if (!toTicks(now, ticks)) {
        return false;
    }
    fixedClock.store(ticks, std::memory_order_release);
    return true;
}

TORVEN_PLATFORM_API_CXX void useRealSystemClock() {
    fixedClock.store(realClock, std::memory_order_release);
}

}  // namespace standin
