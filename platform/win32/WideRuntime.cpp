// The wide-string conversions of the Windows C runtime. Every NMEA number field
// goes through _wtof or _wtol, so the plain forms are parsed here without locale
// look-ups or allocation; anything else is left to wcstod.
#include <platform/Kernel.h>

#include <cerrno>
#include <cfloat>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <limits>

namespace {

bool isSpace(wchar_t c) noexcept {
    if (c == L' ' || (c >= L'\t' && c <= L'\r')) {
        return true;
    }
    return c > 0x7F && iswspace(static_cast<wint_t>(c)) != 0;
}

bool isDigit(wchar_t c) noexcept { return c >= L'0' && c <= L'9'; }

unsigned digitValue(wchar_t c) noexcept { return static_cast<unsigned>(c - L'0'); }

const wchar_t* skipSpace(const wchar_t* text) noexcept {
    while (isSpace(*text)) {
        ++text;
    }
    return text;
}

// Every power of ten up to 1e22 is exact in a double.
constexpr double exactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// The fast path relies on each operation rounding once, to double.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must not use wider intermediates");
constexpr long long maxExactPower = 22;
constexpr uint64_t maxExactMantissa = uint64_t{1} << 53;
constexpr int maxMantissaDigits = 19;  // 10^19 - 1 still fits in 64 bits
// Beyond this the value is zero or infinite whatever the digits; the cap keeps the
// exponent arithmetic from overflowing.
constexpr long long exponentCap = 100000;

}  // namespace

TORVEN_PLATFORM_API double _wtof(const wchar_t* text) {
    if (text == nullptr) {
        return 0.0;
    }
    const wchar_t* const start = skipSpace(text);
    const wchar_t* p = start;
    const bool negative = *p == L'-';
    if (*p == L'-' || *p == L'+') {
        ++p;
    }
    // Hexadecimal floats, infinities and NaNs.
    if ((p[0] == L'0' && (p[1] == L'x' || p[1] == L'X')) || *p == L'i' || *p == L'I' ||
        *p == L'n' || *p == L'N') {
        return wcstod(start, nullptr);
    }

    uint64_t mantissa = 0;
    int mantissaDigits = 0;
    long long exponent = 0;
    bool anyDigit = false;
    // Digits past the nineteenth are dropped: the mantissa is then at least 10^18,
    // beyond the fast path, so the full conversion sees them.
    for (; isDigit(*p); ++p) {
        anyDigit = true;
        if (mantissaDigits < maxMantissaDigits) {
            mantissa = mantissa * 10 + digitValue(*p);
            mantissaDigits += mantissa != 0 ? 1 : 0;
        } else {
            ++exponent;
        }
    }
    if (*p == L'.') {
        for (++p; isDigit(*p); ++p) {
            anyDigit = true;
            if (mantissaDigits < maxMantissaDigits) {
                mantissa = mantissa * 10 + digitValue(*p);
                mantissaDigits += mantissa != 0 ? 1 : 0;
                --exponent;
            }
        }
    }
    if (!anyDigit) {
        return 0.0;
    }
    if (*p == L'e' || *p == L'E') {
        const wchar_t* q = p + 1;
        const bool negativeExponent = *q == L'-';
        if (*q == L'-' || *q == L'+') {
            ++q;
        }
        if (isDigit(*q)) {
            long long written = 0;
            for (; isDigit(*q); ++q) {
                if (written < exponentCap) {
                    written = written * 10 + digitValue(*q);
                }
            }
            exponent += negativeExponent ? -written : written;
        }
    }
    if (mantissa == 0) {
        return negative ? -0.0 : 0.0;
    }
    // One correctly rounded operation on exact operands gives the correctly rounded
    // result; anything else goes to the full conversion.
    if (mantissa <= maxExactMantissa && exponent >= -maxExactPower &&
        exponent <= maxExactPower) {
        double value = static_cast<double>(mantissa);
        if (exponent < 0) {
            value /= exactPowersOfTen[-exponent];
        } else {
            value *= exactPowersOfTen[exponent];
        }
        return negative ? -value : value;
    }
    return wcstod(start, nullptr);
}

TORVEN_PLATFORM_API LONG _wtol(const wchar_t* text) {
    if (text == nullptr) {
        return 0;
    }
    const wchar_t* p = skipSpace(text);
    const bool negative = *p == L'-';
    if (*p == L'-' || *p == L'+') {
        ++p;
    }
    constexpr uint64_t maxMagnitude = uint64_t{1} << 31;  // the magnitude of LONG_MIN
    uint64_t magnitude = 0;
    for (; isDigit(*p); ++p) {
        if (magnitude <= maxMagnitude) {
            magnitude = magnitude * 10 + digitValue(*p);
        }
    }
    if (negative) {
        if (magnitude > maxMagnitude) {
            errno = ERANGE;
            return std::numeric_limits<LONG>::min();
        }
        return static_cast<LONG>(-static_cast<int64_t>(magnitude));
    }
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<LONG>::max())) {
        errno = ERANGE;
        return std::numeric_limits<LONG>::max();
    }
    return static_cast<LONG>(magnitude);
}

TORVEN_PLATFORM_API int _wtoi(const wchar_t* text) { return _wtol(text); }

TORVEN_PLATFORM_API errno_t _wcslwr_s(wchar_t* text, size_t numberOfElements) {
    if (text == nullptr || numberOfElements == 0) {
        errno = EINVAL;
        return EINVAL;
    }
    size_t length = 0;
    while (length < numberOfElements && text[length] != L'\0') {
        ++length;
    }
    if (length == numberOfElements) {
        text[0] = L'\0';
        errno = EINVAL;
        return EINVAL;
    }
    for (size_t i = 0; i < length; ++i) {
        text[i] = static_cast<wchar_t>(towlower(static_cast<wint_t>(text[i])));
    }
    return 0;
}
