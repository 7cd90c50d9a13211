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
    const char* cursor;
    double expected;
    const char* rest;
};

TEST(FieldCursor, TakeNumber) {
    const NumberCase cases[] = {
        {"a field before a comma", "12.5,rest", 12.5, "rest"},
        {"an empty field is absent", ",rest", NoValue, "rest"},
        {"the last field ends at the star", "7.25*47\r", 7.25, "47\r"},
        {"an empty last field is absent and stays for the next read", "*47\r", NoValue,
         "*47\r"},
        {"no field left stores nothing", "47\r", untouched, "47\r"},
        {"an empty cursor stores nothing", "", untouched, ""},
        {"text that is no number converts to 0", "abc,x", 0.0, "x"},
        {"leading white space is skipped", "  12,x", 12.0, "x"},
        {"conversion stops at the first odd character", "1.5e2m,x", 150.0, "x"},
        {"a star inside a field ends the number", "3*4,x", 3.0, "x"},
        {"a sign is read", "-0.5,x", -0.5, "x"},
        {"a star with a comma after it lies inside the field", "12.5*3,x", 12.5, "x"},
        {"white space before the last field's star", "7.25 *47\r", 7.25, "47\r"},
        {"more digits than a double holds exactly", "1234567890.1234567,x",
         1234567890.1234567, "x"},
        {"a character after the digits ends the number", "12a,x", 12.0, "x"},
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
        const char* cursor;
        double first;
        std::int32_t second;
        double third;
        const char* rest;
    } cases[] = {
        {"an empty last field: every later read is absent", "*47\r", NoValue, NoValueInteger,
         NoValue, "*47\r"},
        {"an empty field, then an empty last field", ",*47\r", NoValue, NoValueInteger,
         NoValue, "*47\r"},
        {"a last field with a value: later reads store nothing", "5.0*6E\r", 5.0, -7,
         untouched, "6E\r"},
        {"no star at all: nothing after the last comma", "5.0,", 5.0, -7, untouched, ""},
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
    const char* const cursors[] = {
        "02,x", "0,x", "999999999,x", "1234567890,x", "99999999999,x",
        "00000000000000000007,x", "12.5,x", "12.,x", ",x", "7*3F", "*3F", "", "3",
        "-3,x", "+3,x", " 5,x", "5a,x", "1e3,x", "5*1,x",
    };
    for (const char* text : cursors) {
        SCOPED_TRACE(text);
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
    const char* cursor;
    std::int32_t expected;
    const char* rest;
};

TEST(FieldCursor, TakeInteger) {
    const IntegerCase cases[] = {
        {"leading zeros", "08,x", 8, "x"},
        {"an empty field is absent", ",x", NoValueInteger, "x"},
        {"an empty last field is absent and stays for the next read", "*1F", NoValueInteger,
         "*1F"},
        {"the last field", "-5*1F", -5, "1F"},
        {"no field left stores nothing", "1F", -7, "1F"},
        {"overflow clamps to 32 bits", "99999999999,x", 2147483647, "x"},
        {"underflow clamps to 32 bits", "-99999999999,x", -2147483647 - 1, "x"},
        {"nine digits", "999999999,x", 999999999, "x"},
        {"ten digits, one past 32 bits, clamp", "2147483648,x", 2147483647, "x"},
        {"a star with a comma after it lies inside the field", "5*1,x", 5, "x"},
        {"a fraction is cut off", "2.9,x", 2, "x"},
        {"text that is no number converts to 0", "one,x", 0, "x"},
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
    const char* cursor;
    double expected;
    const char* rest;
};

TEST(FieldCursor, TakeCoordinates) {
    const CoordinateCase cases[] = {
        {"north", takeLatitude, "4807.038,N,x", degrees(48, 7.038), "x"},
        {"south negates", takeLatitude, "4807.038,S,x", -degrees(48, 7.038), "x"},
        {"lower-case s does not negate", takeLatitude, "4807.038,s,x", degrees(48, 7.038), "x"},
        {"a longer hemisphere does not negate", takeLatitude, "4807.038,SW,x",
         degrees(48, 7.038), "x"},
        {"an empty latitude takes its hemisphere along", takeLatitude, ",N,x", NoValue, "x"},
        {"an empty latitude and empty hemisphere", takeLatitude, ",,x", NoValue, "x"},
        {"no comma: nothing is read", takeLatitude, "4807.038*2A", untouched, "4807.038*2A"},
        {"an unterminated hemisphere is not read", takeLatitude, "4807.038,S*2A",
         degrees(48, 7.038), "S*2A"},
        {"degrees only", takeLatitude, "48,N,x", 48.0, "x"},
        {"a single character is all degrees", takeLatitude, "4,N,x", 4.0, "x"},
        {"a sign among the degrees", takeLatitude, "-407.038,N,x", degrees(-4, 7.038), "x"},
        {"minutes that end in another character", takeLatitude, "4807.038m,N,x",
         degrees(48, 7.038), "x"},
        {"minutes with a star inside the field", takeLatitude, "4807.5*1,N,x",
         degrees(48, 7.5), "x"},
        {"east", takeLongitude, "01131.000,E,x", degrees(11, 31.0), "x"},
        {"west negates", takeLongitude, "01131.000,W,x", -degrees(11, 31.0), "x"},
        {"lower-case w does not negate", takeLongitude, "01131.000,w,x", degrees(11, 31.0),
         "x"},
        {"three degree digits", takeLongitude, "14507.36,E,x", degrees(145, 7.36), "x"},
        {"an empty longitude", takeLongitude, ",W,x", NoValue, "x"},
        // No place has these: each is absent, and its hemisphere is read all the same.
        {"the pole", takeLatitude, "9000.000,S,x", -90.0, "x"},
        {"beyond the pole", takeLatitude, "9000.006,N,x", NoValue, "x"},
        {"95 degrees south", takeLatitude, "9500.000,S,x", NoValue, "x"},
        {"67 minutes", takeLatitude, "4867.040,N,x", NoValue, "x"},
        {"exactly 60 minutes", takeLatitude, "4860.000,N,x", NoValue, "x"},
        {"the last minute before 60", takeLatitude, "4859.999,N,x", degrees(48, 59.999),
         "x"},
        {"negative minutes", takeLatitude, "48-7.038,N,x", NoValue, "x"},
        {"minutes that are not a number", takeLatitude, "48nan,N,x", NoValue, "x"},
        {"infinite minutes", takeLatitude, "48inf,N,x", NoValue, "x"},
        {"an impossible latitude without its hemisphere", takeLatitude, "9500.000,*2A",
         NoValue, "*2A"},
        {"the date line", takeLongitude, "18000.000,W,x", -180.0, "x"},
        {"191 degrees east", takeLongitude, "19100.000,E,x", NoValue, "x"},
        {"past the date line by a fraction", takeLongitude, "18000.001,W,x", NoValue, "x"},
        {"a longitude of 75 minutes", takeLongitude, "01175.000,E,x", NoValue, "x"},
        {"a longitude with an exponent beyond any", takeLongitude, "0111e400,E,x", NoValue,
         "x"},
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
        const char* cursor;
        const char* rest;
    } cases[] = {
        {"drops one field", "M,46.9", "46.9"},
        {"drops an empty field", ",46.9", "46.9"},
        {"no comma: nothing happens", "M*47", "M*47"},
        {"empty", "", ""},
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
        const char* body;
        int field;
        char expected;
    } cases[] = {
        {"the RMC status", "081836,A,3751.65,S*62", 1, 'A'},
        {"the first field", "A,3", 0, 'A'},
        {"the GLL status", "4916.45,N,12311.12,W,225444,A,*1D", 5, 'A'},
        {"too few fields read as void", "4916.45,N,12311.12,W,225444*31", 5, 'V'},
        {"an empty body reads as void", "", 1, 'V'},
        {"a comma at the very end gives the terminator", "081836,", 1, '\0'},
        {"an empty field gives its comma", "081836,,x", 1, ','},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(statusAt(c.body, c.field), c.expected);
    }
}

}  // namespace
}  // namespace torven
