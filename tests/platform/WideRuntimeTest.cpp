#include <platform/Kernel.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <limits>
#include <random>
#include <string>

namespace {

uint64_t bitsOf(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

constexpr double infinity = std::numeric_limits<double>::infinity();

TEST(Wtof, ConvertsAsTheWindowsRuntime) {
    const struct {
        const char* legend;
        const wchar_t* text;
        double expected;
    } cases[] = {
        {"NMEA latitude", L"4807.038", 4807.038},
        {"spaces, sign, exponent, trailing junk", L" -12.5e2x", -1250.0},
        {"every kind of leading white space", L"\t\n\v\f\r 3", 3.0},
        {"no number", L"abc", 0.0},
        {"empty", L"", 0.0},
        {"sign alone", L"-", 0.0},
        {"point alone", L".", 0.0},
        {"fraction without integer part", L".5", 0.5},
        {"negative fraction without integer part", L"-.5", -0.5},
        {"explicit plus", L"+7", 7.0},
        {"point without fraction", L"7.", 7.0},
        {"comma is not a decimal point", L"12,5", 12.0},
        {"exponent without digits is not part of the number", L"1e", 1.0},
        {"signed exponent without digits", L"1e+", 1.0},
        {"negative exponent", L"1.5e-3", 0.0015},
        {"capital exponent", L"2E3", 2000.0},
        {"negative zero keeps its sign", L"-0.0", -0.0},
        {"leading zeros beyond nineteen digits", L"00000000000000000000001.5", 1.5},
        {"trailing zeros beyond nineteen digits", L"1.000000000000000000000000", 1.0},
        {"largest exact mantissa", L"9007199254740992", 9007199254740992.0},
        {"just past the exact mantissa rounds to even", L"9007199254740993",
         9007199254740992.0},
        {"largest exact power of ten", L"1e22", 1e22},
        {"first inexact power of ten", L"1e23", 1e23},
        {"multiplying by the inexact 1e23 would round twice", L"3e23", 3e23},
        {"smallest fast-path divisor", L"1e-22", 1e-22},
        {"more digits than fit in 64 bits", L"1234567890123456789012345",
         1234567890123456789012345.0},
        {"tiny value with many digits", L"0.000000000000000000000000000123456789", 1.23456789e-28},
        {"largest double", L"1.7976931348623157e308", 1.7976931348623157e308},
        {"smallest subnormal", L"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"overflow becomes infinity", L"1e400", infinity},
        {"negative overflow", L"-1e400", -infinity},
        {"underflow becomes zero", L"1e-400", 0.0},
        {"huge exponent digits", L"1e999999999999999999999", infinity},
        {"zero with huge exponent", L"0e999999999", 0.0},
        {"hexadecimal float", L"0x1.8p1", 3.0},
        {"infinity", L"INF", infinity},
        {"spelled-out infinity", L" -Infinity", -infinity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const double value = _wtof(c.text);
        EXPECT_EQ(bitsOf(value), bitsOf(c.expected)) << "got " << value;
    }
}

TEST(Wtof, AcceptsNaNAndNull) {
    EXPECT_TRUE(std::isnan(_wtof(L"nan")));
    EXPECT_TRUE(std::isnan(_wtof(L"-NaN(123)")));
    EXPECT_EQ(bitsOf(_wtof(nullptr)), bitsOf(0.0));
}

// Random decimal text must convert bit for bit as the C library's correctly rounded
// wcstod does, both on the fast path and past it.
TEST(Wtof, MatchesWcstodOnRandomDecimals) {
    std::mt19937_64 random(20240229);
    const auto below = [&random](unsigned bound) {
        return static_cast<unsigned>(random() % bound);
    };
    int mismatches = 0;
    for (int i = 0; i < 6000 && mismatches < 10; ++i) {
        std::wstring text;
        if (below(2) == 0) {
            text += L'-';
        }
        // Mostly lengths around the 15 to 19 digits where the fast path ends.
        const unsigned digits = below(4) == 0 ? 1 + below(40) : 12 + below(10);
        const unsigned point = below(digits + 1);
        for (unsigned d = 0; d < digits; ++d) {
            if (d == point && below(4) != 0) {
                text += L'.';
            }
            text += static_cast<wchar_t>(L'0' + below(10));
        }
        switch (below(3)) {
        case 0:
            break;
        case 1:  // around the exact powers of ten
            text += L'e' + std::to_wstring(static_cast<int>(below(51)) - 25);
            break;
        default:  // across the whole range, subnormals and overflow included
            text += L'e' + std::to_wstring(static_cast<int>(below(701)) - 350);
            break;
        }
        const double expected = wcstod(text.c_str(), nullptr);
        const double value = _wtof(text.c_str());
        if (bitsOf(value) != bitsOf(expected)) {
            ++mismatches;
            ADD_FAILURE() << "text " << std::string(text.begin(), text.end()) << ": got "
                          << value << ", wcstod gives " << expected;
        }
    }
}

struct IntegerCase {
    const char* legend;
    const wchar_t* text;
    LONG expected;
};

TEST(Wtol, ConvertsAndClampsAsTheWindowsRuntime) {
    const IntegerCase cases[] = {
        {"plain", L"42", 42},
        {"spaces, plus and trailing junk", L" +42z", 42},
        {"leading tab and minus", L"\t-7", -7},
        {"stops at the decimal point", L"12.9", 12},
        {"no digits", L"abc", 0},
        {"empty", L"", 0},
        {"space after the sign", L"- 5", 0},
        {"hexadecimal is not read", L"0x10", 0},
        {"negative zero", L"-0", 0},
        {"largest", L"2147483647", 2147483647},
        {"one past the largest clamps", L"2147483648", 2147483647},
        {"smallest", L"-2147483648", -2147483647 - 1},
        {"one past the smallest clamps", L"-2147483649", -2147483647 - 1},
        {"past 64 bits still clamps", L"99999999999999999999999", 2147483647},
        {"negative past 64 bits still clamps", L"-99999999999999999999999", -2147483647 - 1},
        {"2^64 + 42 does not wrap to 42", L"18446744073709551658", 2147483647},
        {"-(2^64 + 42) does not wrap to -42", L"-18446744073709551658", -2147483647 - 1},
        {"leading zeros", L"000000000000000000000012", 12},
    };
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(_wtol(c.text), c.expected);
        EXPECT_EQ(_wtoi(c.text), static_cast<int>(c.expected));
    }
}

TEST(Wtol, SetsErangeOnlyWhenClamping) {
    errno = 0;
    _wtol(L"2147483647");
    EXPECT_EQ(errno, 0);
    _wtol(L"2147483648");
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(_wtol(nullptr), 0);
    EXPECT_EQ(_wtoi(nullptr), 0);
}

TEST(WcslwrS, LowersInPlaceOrRejects) {
    const struct {
        const char* legend;
        std::wstring buffer;  // the whole array handed over, terminator included
        size_t numberOfElements;
        errno_t expected;
        std::wstring after;  // the array afterwards
    } cases[] = {
        {"mixed case", std::wstring(L"MiXeD 42\0", 9), 9, 0, std::wstring(L"mixed 42\0", 9)},
        {"terminator in the last element", std::wstring(L"AB\0", 3), 3, 0,
         std::wstring(L"ab\0", 3)},
        {"stops at the terminator", std::wstring(L"A\0B", 3), 3, 0, std::wstring(L"a\0B", 3)},
        {"empty string", std::wstring(L"\0X", 2), 2, 0, std::wstring(L"\0X", 2)},
        {"no terminator within the count", std::wstring(L"ABC\0", 4), 3, EINVAL,
         std::wstring(L"\0BC\0", 4)},
        {"count 0", std::wstring(L"AB\0", 3), 0, EINVAL, std::wstring(L"AB\0", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::wstring buffer = c.buffer;
        errno = 0;
        EXPECT_EQ(_wcslwr_s(buffer.data(), c.numberOfElements), c.expected);
        EXPECT_EQ(errno, c.expected);
        EXPECT_EQ(buffer, c.after);
    }
    EXPECT_EQ(_wcslwr_s(nullptr, 4), EINVAL);
}

}  // namespace
