#include "nmea/NmeaTime.h"

#include <platform/Kernel.h>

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

}  // namespace

std::uint64_t nmeaTimeToFileTime(double utcTime) noexcept {
    SYSTEMTIME now{};
    GetSystemTime(&now);

    // Anything that does not format as hhmmss.sss (negative, 1e6 or more, NaN,
    // infinity) is no time of day.
    wchar_t text[32];
    const int length = swprintf(text, sizeof(text) / sizeof(text[0]), L"%010.03f", utcTime);
    if (length != 10 || !hasClockShape(text)) {
        return 0;
    }
    now.wHour = twoDigits(text);
    now.wMinute = twoDigits(text + 2);
    now.wSecond = twoDigits(text + 4);
    now.wMilliseconds = static_cast<WORD>(_wtoi(text + 7));

    FILETIME fileTime{};
    if (!SystemTimeToFileTime(&now, &fileTime)) {
        return 0;
    }
    return (static_cast<std::uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
}

}  // namespace torven
