#include "nmea/NmeaTime.h"

#include <platform/Kernel.h>

#include <cmath>
#include <cstring>
#include <cwchar>

namespace torven {
namespace {

// hhmmss.sss: six digits, a point, three digits.
bool hasClockShape(const wchar_t* text) noexcept {
    for (int i = 0; i < 10; ++i) {
        const bool digit = text[i] >= L'0' && text[i] <= L'9';
        if (i == 6 ? text[i] != L'.' : !digit) {
            return false;
        }
    }
    return text[10] == L'\0';
}

WORD twoDigits(const wchar_t* text) noexcept {
    const wchar_t digits[3] = {text[0], text[1], L'\0'};
    return static_cast<WORD>(_wtoi(digits));
}

// The time as "%010.03f" writes it, read back as hhmmss and milliseconds. False when
// it does not print as hhmmss.sss: negative (a minus sign), 1e6 or more, NaN,
// infinity.
bool formattedClock(double utcTime, SYSTEMTIME& time) noexcept {
    wchar_t text[32];
    const int length = swprintf(text, sizeof(text) / sizeof(text[0]), L"%010.03f", utcTime);
    if (length != 10 || !hasClockShape(text)) {
        return false;
    }
    time.wHour = twoDigits(text);
    time.wMinute = twoDigits(text + 2);
    time.wSecond = twoDigits(text + 4);
    time.wMilliseconds = static_cast<WORD>(_wtoi(text + 7));
    return true;
}

enum class Rounding { done, notAClock, nearATie };

// The same rounding to thousandths as the formatting, done on the double's exact
// value: to the nearest, which formatting never gets wrong. A value within a hair of
// halfway between two thousandths is left to the formatting, so that its own rule
// for ties decides.
Rounding roundedThousandths(double utcTime, std::uint64_t& thousandths) noexcept {
    // A NaN fails the comparisons; a set sign bit prints a minus sign, also for -0.
    if (!(utcTime >= 0.0 && utcTime < 1e6) || std::signbit(utcTime)) {
        return Rounding::notAClock;
    }
    if (utcTime == 0.0) {
        thousandths = 0;
        return Rounding::done;
    }
    // utcTime = mantissa * 2^-shift exactly, with mantissa below 2^53; below 1e6 the
    // exponent is at most 20, so shift is at least 33 and mantissa * 1000 < 2^63.
    // Both come from the double's bits; a subnormal is far below a thousandth.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &utcTime, sizeof bits);
    const int biased = static_cast<int>(bits >> 52);  // the sign is clear
    if (biased == 0) {
        thousandths = 0;
        return Rounding::done;
    }
    const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | std::uint64_t{1} << 52;
    const int shift = 1075 - biased;
    const std::uint64_t scaled = mantissa * 1000;
    if (shift >= 64) {
        // Below a thousandth by far: scaled < 2^63 <= half of 2^shift.
        thousandths = 0;
        return Rounding::done;
    }
    const std::uint64_t whole = scaled >> shift;
    const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    const std::uint64_t distance = rest > half ? rest - half : half - rest;
    if (distance <= (half >> 40)) {
        return Rounding::nearATie;
    }
    thousandths = whole + (rest > half ? 1 : 0);
    // 1e9 thousandths would print as 1000000.000, eleven characters.
    return thousandths < 1000000000 ? Rounding::done : Rounding::notAClock;
}

constexpr std::uint64_t ticksPerDay = 24ull * 60 * 60 * 10000000;

std::uint64_t ticksOf(const FILETIME& time) noexcept {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A receiver sends second 60 in the leap second it inserts at the end of a UTC day.
// FILETIME counts no leap seconds, so it becomes the last millisecond before
// midnight. Second 60 at any other time of day is no time at all.
void foldLeapSecond(SYSTEMTIME& time) noexcept {
    if (time.wHour == 23 && time.wMinute == 59 && time.wSecond == 60) {
        time.wSecond = 59;
        time.wMilliseconds = 999;
    }
}

// The sentence has the time of day only. Of the clock's date and the days either
// side, the fix is taken to be on the one that puts it nearest to the clock, so a
// fix from just before midnight read just after it, or the other way round, keeps
// its own date. A fix exactly twelve hours off stays on the clock's date.
std::uint64_t nearestToClock(std::uint64_t onClockDate, std::uint64_t clock) noexcept {
    constexpr std::uint64_t halfDay = ticksPerDay / 2;
    if (onClockDate > clock && onClockDate - clock > halfDay && onClockDate >= ticksPerDay) {
        return onClockDate - ticksPerDay;
    }
    if (clock > onClockDate && clock - onClockDate > halfDay) {
        return onClockDate + ticksPerDay;
    }
    return onClockDate;
}

}  // namespace

bool nmeaTimeOfDay(double utcTime, std::uint64_t& ticks) noexcept {
    // Anything that does not format as hhmmss.sss (negative, 1e6 or more, NaN,
    // infinity) is no time of day. The digits are worked out without formatting
    // unless the value sits on a tie.
    SYSTEMTIME time{};
    std::uint64_t thousandths = 0;
    switch (roundedThousandths(utcTime, thousandths)) {
    case Rounding::notAClock:
        return false;
    case Rounding::nearATie:
        if (!formattedClock(utcTime, time)) {
            return false;
        }
        break;
    case Rounding::done:
        time.wHour = static_cast<WORD>(thousandths / 10000000);
        time.wMinute = static_cast<WORD>(thousandths / 100000 % 100);
        time.wSecond = static_cast<WORD>(thousandths / 1000 % 100);
        time.wMilliseconds = static_cast<WORD>(thousandths % 1000);
        break;
    }
    foldLeapSecond(time);
    // What the conversion of a SYSTEMTIME refuses.
    if (time.wHour > 23 || time.wMinute > 59 || time.wSecond > 59 || time.wMilliseconds > 999) {
        return false;
    }
    constexpr std::uint64_t ticksPerMillisecond = 10000;
    ticks = (((time.wHour * 60ULL + time.wMinute) * 60 + time.wSecond) * 1000 +
             time.wMilliseconds) *
            ticksPerMillisecond;
    return true;
}

std::uint64_t onNearestDate(std::uint64_t clock, std::uint64_t ofDay) noexcept {
    // FILETIME days are whole multiples of ticksPerDay from 1601-01-01, so the time
    // of day on the clock's date is the date's first tick plus the time of day's
    // ticks, without the calendar.
    return nearestToClock(clock - clock % ticksPerDay + ofDay, clock);
}

std::uint64_t nmeaTimeToFileTime(double utcTime) noexcept {
    std::uint64_t ofDay = 0;
    if (!nmeaTimeOfDay(utcTime, ofDay)) {
        return 0;
    }
    return onNearestDateToClock(ofDay);
}

std::uint64_t onNearestDateToClock(std::uint64_t ofDay) noexcept {
    // The clock to the millisecond, as its SYSTEMTIME holds it.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    constexpr std::uint64_t ticksPerMillisecond = 10000;
    return onNearestDate(ticksOf(now) / ticksPerMillisecond * ticksPerMillisecond, ofDay);
}

}  // namespace torven
