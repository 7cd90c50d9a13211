#include "nmea/FieldCursor.h"

#include "nmea/NoValue.h"
#include "RecordValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cwchar>
#include <string>

namespace torven {
namespace {

using testing::degrees;
using testing::sameBits;

constexpr double untouched = -42.25;

struct NumberCase {
    const char* legend;
    const wchar_t* cursor;
    double expected;
    const wchar_t* rest;
};

TEST(FieldCursor, TakeNumber) {
    const NumberCase cases[] = {
        {"a field before a comma", L"12.5,rest", 12.5, L"rest"},
        {"an empty field is absent", L",rest", NoValue, L"rest"},
        {"the last field ends at the star", L"7.25*47\r", 7.25, L"47\r"},
        {"an empty last field is absent and stays for the next read", L"*47\r", NoValue,
         L"*47\r"},
        {"no field left stores nothing", L"47\r", untouched, L"47\r"},
        {"an empty cursor stores nothing", L"", untouched, L""},
        {"text that is no number converts to 0", L"abc,x", 0.0, L"x"},
        {"leading white space is skipped", L"  12,x", 12.0, L"x"},
        {"conversion stops at the first odd character", L"1.5e2m,x", 150.0, L"x"},
        {"a star inside a field ends the number", L"3*4,x", 3.0, L"x"},
        {"a sign is read", L"-0.5,x", -0.5, L"x"},
        {"a star with a comma after it lies inside the field", L"12.5*3,x", 12.5, L"x"},
        {"white space before the last field's star", L"7.25 *47\r", 7.25, L"47\r"},
        {"more digits than a double holds exactly", L"1234567890.1234567,x",
         1234567890.1234567, L"x"},
        {"a character after the digits ends the number", L"12a,x", 12.0, L"x"},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.legend);
        FieldCursor cursor = c.cursor;
        double value = untouched;
        takeNumber(cursor, value);
        EXPECT_TRUE(sameBits(value, c.expected)) << value;
        EXPECT_EQ(cursor, c.rest);
    }
}

// Once a sentence has run out of fields before its "*", every read that follows
// stores NoValue, whichever primitive it is; a number field before the "*" takes
// the "*" with it, after which nothing is stored at all.
TEST(FieldCursor, ReadsAfterTheLastFieldOfASentence) {
    const struct {
        const char* legend;
        const wchar_t* cursor;
        double first;
        std::int32_t second;
        double third;
        const wchar_t* rest;
    } cases[] = {
        {"an empty last field: every later read is absent", L"*47\r", NoValue, NoValueInteger,
         NoValue, L"*47\r"},
        {"an empty field, then an empty last field", L",*47\r", NoValue, NoValueInteger,
         NoValue, L"*47\r"},
        {"a last field with a value: later reads store nothing", L"5.0*6E\r", 5.0, -7,
         untouched, L"6E\r"},
        {"no star at all: nothing after the last comma", L"5.0,", 5.0, -7, untouched, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        FieldCursor cursor = c.cursor;
        double first = untouched;
        std::int32_t second = -7;
        double third = untouched;
        takeNumber(cursor, first);
        takeInteger(cursor, second);
        takeNumber(cursor, third);
        EXPECT_TRUE(sameBits(first, c.first)) << first;
        EXPECT_EQ(second, c.second);
        EXPECT_TRUE(sameBits(third, c.third)) << third;
        EXPECT_EQ(cursor, c.rest);
    }
}

// A PRN's read gives what takeNumber gives, value and rest, whole number or not.
TEST(FieldCursor, TakeWholeNumberReadsAsTakeNumber) {
    const wchar_t* const cursors[] = {
        L"02,x", L"0,x", L"999999999,x", L"1234567890,x", L"99999999999,x",
        L"00000000000000000007,x", L"12.5,x", L"12.,x", L",x", L"7*3F", L"*3F", L"", L"3",
        L"-3,x", L"+3,x", L" 5,x", L"5a,x", L"1e3,x", L"5*1,x",
    };
    for (const wchar_t* text : cursors) {
        SCOPED_TRACE(std::string(text, text + std::wcslen(text)));
        FieldCursor whole = text;
        FieldCursor number = text;
        double fromWhole = untouched;
        double fromNumber = untouched;
        takeWholeNumber(whole, fromWhole);
        takeNumber(number, fromNumber);
        EXPECT_TRUE(sameBits(fromWhole, fromNumber)) << fromWhole << " against " << fromNumber;
        EXPECT_EQ(whole, number);
    }
}

struct IntegerCase {
    const char* legend;
    const wchar_t* cursor;
    std::int32_t expected;
    const wchar_t* rest;
};

TEST(FieldCursor, TakeInteger) {
    const IntegerCase cases[] = {
        {"leading zeros", L"08,x", 8, L"x"},
        {"an empty field is absent", L",x", NoValueInteger, L"x"},
        {"an empty last field is absent and stays for the next read", L"*1F", NoValueInteger,
         L"*1F"},
        {"the last field", L"-5*1F", -5, L"1F"},
        {"no field left stores nothing", L"1F", -7, L"1F"},
        {"overflow clamps to 32 bits", L"99999999999,x", 2147483647, L"x"},
        {"underflow clamps to 32 bits", L"-99999999999,x", -2147483647 - 1, L"x"},
        {"nine digits", L"999999999,x", 999999999, L"x"},
        {"ten digits, one past 32 bits, clamp", L"2147483648,x", 2147483647, L"x"},
        {"a star with a comma after it lies inside the field", L"5*1,x", 5, L"x"},
        {"a fraction is cut off", L"2.9,x", 2, L"x"},
        {"text that is no number converts to 0", L"one,x", 0, L"x"},
    };
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE(c.legend);
        FieldCursor cursor = c.cursor;
        std::int32_t value = -7;
        takeInteger(cursor, value);
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(cursor, c.rest);
    }
}

struct CoordinateCase {
    const char* legend;
    void (*take)(FieldCursor&, double&) noexcept;
    const wchar_t* cursor;
    double expected;
    const wchar_t* rest;
};

TEST(FieldCursor, TakeCoordinates) {
    const CoordinateCase cases[] = {
        {"north", takeLatitude, L"4807.038,N,x", degrees(48, 7.038), L"x"},
        {"south negates", takeLatitude, L"4807.038,S,x", -degrees(48, 7.038), L"x"},
        {"lower-case s does not negate", takeLatitude, L"4807.038,s,x", degrees(48, 7.038), L"x"},
        {"a longer hemisphere does not negate", takeLatitude, L"4807.038,SW,x",
         degrees(48, 7.038), L"x"},
        {"an empty latitude takes its hemisphere along", takeLatitude, L",N,x", NoValue, L"x"},
        {"an empty latitude and empty hemisphere", takeLatitude, L",,x", NoValue, L"x"},
        {"no comma: nothing is read", takeLatitude, L"4807.038*2A", untouched, L"4807.038*2A"},
        {"an unterminated hemisphere is not read", takeLatitude, L"4807.038,S*2A",
         degrees(48, 7.038), L"S*2A"},
        {"degrees only", takeLatitude, L"48,N,x", 48.0, L"x"},
        {"a single character is all degrees", takeLatitude, L"4,N,x", 4.0, L"x"},
        {"a sign among the degrees", takeLatitude, L"-407.038,N,x", degrees(-4, 7.038), L"x"},
        {"minutes that end in another character", takeLatitude, L"4807.038m,N,x",
         degrees(48, 7.038), L"x"},
        {"minutes with a star inside the field", takeLatitude, L"4807.5*1,N,x",
         degrees(48, 7.5), L"x"},
        {"east", takeLongitude, L"01131.000,E,x", degrees(11, 31.0), L"x"},
        {"west negates", takeLongitude, L"01131.000,W,x", -degrees(11, 31.0), L"x"},
        {"lower-case w does not negate", takeLongitude, L"01131.000,w,x", degrees(11, 31.0),
         L"x"},
        {"three degree digits", takeLongitude, L"14507.36,E,x", degrees(145, 7.36), L"x"},
        {"an empty longitude", takeLongitude, L",W,x", NoValue, L"x"},
        // No place has these: each is absent, and its hemisphere is read all the same.
        {"the pole", takeLatitude, L"9000.000,S,x", -90.0, L"x"},
        {"beyond the pole", takeLatitude, L"9000.006,N,x", NoValue, L"x"},
        {"95 degrees south", takeLatitude, L"9500.000,S,x", NoValue, L"x"},
        {"67 minutes", takeLatitude, L"4867.040,N,x", NoValue, L"x"},
        {"exactly 60 minutes", takeLatitude, L"4860.000,N,x", NoValue, L"x"},
        {"the last minute before 60", takeLatitude, L"4859.999,N,x", degrees(48, 59.999),
         L"x"},
        {"negative minutes", takeLatitude, L"48-7.038,N,x", NoValue, L"x"},
        {"minutes that are not a number", takeLatitude, L"48nan,N,x", NoValue, L"x"},
        {"infinite minutes", takeLatitude, L"48inf,N,x", NoValue, L"x"},
        {"an impossible latitude without its hemisphere", takeLatitude, L"9500.000,*2A",
         NoValue, L"*2A"},
        {"the date line", takeLongitude, L"18000.000,W,x", -180.0, L"x"},
        {"191 degrees east", takeLongitude, L"19100.000,E,x", NoValue, L"x"},
        {"past the date line by a fraction", takeLongitude, L"18000.001,W,x", NoValue, L"x"},
        {"a longitude of 75 minutes", takeLongitude, L"01175.000,E,x", NoValue, L"x"},
        {"a longitude with an exponent beyond any", takeLongitude, L"0111e400,E,x", NoValue,
         L"x"},
    };
    for (const CoordinateCase& c : cases) {
        SCOPED_TRACE(c.legend);
        FieldCursor cursor = c.cursor;
        double value = untouched;
        c.take(cursor, value);
        EXPECT_TRUE(sameBits(value, c.expected)) << value;
        EXPECT_EQ(cursor, c.rest);
    }
}

TEST(FieldCursor, SkipField) {
    const struct {
        const char* legend;
        const wchar_t* cursor;
        const wchar_t* rest;
    } cases[] = {
        {"drops one field", L"M,46.9", L"46.9"},
        {"drops an empty field", L",46.9", L"46.9"},
        {"no comma: nothing happens", L"M*47", L"M*47"},
        {"empty", L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        FieldCursor cursor = c.cursor;
        skipField(cursor);
        EXPECT_EQ(cursor, c.rest);
    }
}

TEST(FieldCursor, StatusAt) {
    const struct {
        const char* legend;
        const wchar_t* body;
        int field;
        wchar_t expected;
    } cases[] = {
        {"the RMC status", L"081836,A,3751.65,S*62", 1, L'A'},
        {"the first field", L"A,3", 0, L'A'},
        {"the GLL status", L"4916.45,N,12311.12,W,225444,A,*1D", 5, L'A'},
        {"too few fields read as void", L"4916.45,N,12311.12,W,225444*31", 5, L'V'},
        {"an empty body reads as void", L"", 1, L'V'},
        {"a comma at the very end gives the terminator", L"081836,", 1, L'\0'},
        {"an empty field gives its comma", L"081836,,x", 1, L','},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(statusAt(c.body, c.field), c.expected);
    }
}

}  // namespace
}  // namespace torven
