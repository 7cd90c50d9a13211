#include "nmea/NumberText.h"

#include <platform/Kernel.h>

namespace torven {
namespace {

constexpr double powersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
constexpr int mostDigits = 15;  // below 2^53 whatever they are

}  // namespace

const wchar_t* plainDecimal(const wchar_t* text, const wchar_t* end, double& value) noexcept {
    const wchar_t* p = text;
    const bool negative = p < end && *p == L'-';
    if (p < end && (*p == L'-' || *p == L'+')) {
        ++p;
    }
    const auto digitAt = [](const wchar_t* at) {
        return static_cast<unsigned long>(*at) - L'0';
    };
    std::uint64_t digits = 0;
    const wchar_t* const whole = p;
    for (; p < end && digitAt(p) < 10; ++p) {
        digits = digits * 10 + digitAt(p);
    }
    std::ptrdiff_t decimals = 0;
    std::ptrdiff_t count = p - whole;
    if (p < end && *p == L'.') {
        const wchar_t* const fraction = ++p;
        for (; p < end && digitAt(p) < 10; ++p) {
            digits = digits * 10 + digitAt(p);
        }
        decimals = p - fraction;
        count += decimals;
    }
    if (count == 0 || count > mostDigits) {
        return nullptr;
    }
    const double magnitude = static_cast<double>(digits) / powersOfTen[decimals];
    value = negative ? -magnitude : magnitude;
    return p;
}

double fieldNumber(const wchar_t* text, std::size_t length) noexcept {
    const wchar_t* const end = text + length;
    double value = 0.0;
    if (plainDecimal(text, end, value) != end) {
        return _wtof(text);
    }
    return value;
}

std::int32_t fieldInteger(const wchar_t* text, std::size_t length) noexcept {
    std::size_t i = 0;
    const bool negative = length > 0 && text[0] == L'-';
    if (length > 0 && (text[0] == L'-' || text[0] == L'+')) {
        ++i;
    }
    // Nine digits or fewer cannot overflow; the runtime decides the rest.
    if (i == length || length - i > 9) {
        return _wtol(text);
    }
    std::int32_t value = 0;
    for (; i < length; ++i) {
        const wchar_t c = text[i];
        if (c < L'0' || c > L'9') {
            return _wtol(text);
        }
        value = value * 10 + static_cast<std::int32_t>(c - L'0');
    }
    return negative ? -value : value;
}

}  // namespace torven
