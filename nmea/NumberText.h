// Numbers of a sentence's fields, read in place from its bytes as _wtof and _wtol
// read the same field widened.
//
// A field of plain decimal digits, an optional sign and point, with at most fifteen
// digits, is read here: its digits are an integer a double holds exactly, and so is
// the power of ten it is divided by, so the one division gives the nearest double,
// which is what a correctly rounded conversion gives. Anything else (white space,
// exponents, more digits, other characters) goes to the runtime's conversion, of
// the field widened in the thread's ANSI code page.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torven {

// text holds length bytes of the field; the byte after them ends it (its "," or
// "*"), and the runtime's conversion reads no further either.
double fieldNumber(const char* text, std::size_t length) noexcept;

// The plain decimal that starts at text, read no further than end: where it stops,
// with its value, or null when it holds no digit or more than fifteen. A field that
// stops at its own end reads as fieldNumber reads it; one that stops elsewhere is
// not a plain decimal, and only the runtime knows its value. Inline: nearly every
// field read goes through it, and it is a loop over a few bytes.
inline const char* plainDecimal(const char* text, const char* end, double& value) noexcept {
    static constexpr double powersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    constexpr int mostDigits = 15;  // below 2^53 whatever they are

    const char* p = text;
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) {
        ++p;
    }
    const auto digitAt = [](const char* at) {
        return static_cast<unsigned>(static_cast<unsigned char>(*at)) - '0';
    };
    std::uint64_t digits = 0;
    const char* const whole = p;
    for (; p < end && digitAt(p) < 10; ++p) {
        digits = digits * 10 + digitAt(p);
    }
    std::ptrdiff_t decimals = 0;
    std::ptrdiff_t count = p - whole;
    if (p < end && *p == '.') {
        const char* const fraction = ++p;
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

std::int32_t fieldInteger(const char* text, std::size_t length) noexcept;

}  // namespace torven
