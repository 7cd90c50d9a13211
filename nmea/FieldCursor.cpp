#include "nmea/FieldCursor.h"

#include "nmea/NoValue.h"
#include "nmea/NumberText.h"

#include <platform/Kernel.h>

#include <cmath>

namespace torven {
namespace {

constexpr auto npos = std::string_view::npos;

// Fields are a few characters long: a plain loop finds their ends sooner than the
// library's search, whose setup costs more than the scan.
std::size_t findComma(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ',') {
            return i;
        }
    }
    return npos;
}

// Where the next field ends: its "," or, for the last field, its "*" (the first
// "*" of the cursor, when it holds no ","). Returns npos when the cursor holds no
// further field.
std::size_t fieldEnd(FieldCursor cursor) noexcept {
    std::size_t star = npos;
    for (std::size_t i = 0; i < cursor.size(); ++i) {
        if (cursor[i] == ',') {
            return i;
        }
        if (cursor[i] == '*' && star == npos) {
            star = i;
        }
    }
    return star;
}

// The conversions stop at the field's delimiter, so they may read the cursor in
// place. An empty last field leaves its "*" where it is: every later read of the
// sentence then finds an empty field too and stores NoValue, rather than finding
// the checksum digits and keeping a value of an earlier sentence.
template <typename Value, typename Convert>
void takeField(FieldCursor& cursor, Value& destination, Value noValue, Convert convert) noexcept {
    const std::size_t end = fieldEnd(cursor);
    if (end == npos) {
        return;
    }
    if (end == 0) {
        destination = noValue;
        if (cursor[0] == ',') {
            cursor.remove_prefix(1);
        }
        return;
    }
    destination = convert(cursor.data(), end);
    cursor.remove_prefix(end + 1);
}

// The first digits bytes of the field as degrees, the rest as minutes, each as
// _wtof reads it. False when the minutes are none that a degree has: below 0, 60
// or more, or not a number.
bool degreesAndMinutes(std::string_view field, std::size_t digits, double& value) noexcept {
    const std::size_t degreeLength = field.size() < digits ? field.size() : digits;
    const double minutes =
        field.size() > digits ? fieldNumber(field.data() + digits, field.size() - digits) : 0.0;
    value = fieldNumber(field.data(), degreeLength) + minutes / 60.0;
    return minutes >= 0.0 && minutes < 60.0;
}

// The common coordinate read in one pass: whole degrees of digits bytes, then
// minutes that are a plain decimal up to the field's ",". Where its "," is, with
// the value and whether the minutes are possible, as degreesAndMinutes gives them;
// npos, changing nothing, for any other field, which is read the long way.
std::size_t quickCoordinate(FieldCursor cursor, std::size_t digits, double& value,
                            bool& minutesPossible) noexcept {
    if (cursor.size() <= digits) {
        return npos;
    }
    unsigned degrees = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(cursor[i])) - '0';
        if (digit >= 10) {
            return npos;
        }
        degrees = degrees * 10 + digit;
    }
    const char* const end = cursor.data() + cursor.size();
    double minutes = 0.0;
    const char* const stop = plainDecimal(cursor.data() + digits, end, minutes);
    if (stop == nullptr || stop == end || *stop != ',') {
        return npos;
    }
    value = static_cast<double>(degrees) + minutes / 60.0;
    minutesPossible = minutes >= 0.0 && minutes < 60.0;
    return static_cast<std::size_t>(stop - cursor.data());
}

// Reads a coordinate and its hemisphere; negative is the one hemisphere letter
// that makes the value negative. A coordinate no place on Earth has (minutes of 60
// or more, beyond limit degrees, not finite) is stored as absent, as an empty one
// is: its hemisphere is read all the same, so the fields after it stay in step.
void takeCoordinate(FieldCursor& cursor, double& destination, std::size_t digits,
                    char negative, double limit) noexcept {
    if (cursor.empty()) {
        return;
    }
    double value = 0.0;
    bool minutesPossible = false;
    std::size_t comma = quickCoordinate(cursor, digits, value, minutesPossible);
    if (comma == npos) {
        comma = findComma(cursor);
        if (comma == npos) {
            return;
        }
        if (comma == 0) {
            // An empty coordinate takes its hemisphere field with it.
            destination = NoValue;
            cursor.remove_prefix(1);
            skipField(cursor);
            return;
        }
        minutesPossible = degreesAndMinutes(cursor.substr(0, comma), digits, value);
    }
    cursor.remove_prefix(comma + 1);

    const std::size_t hemisphereEnd = findComma(cursor);
    if (!cursor.empty() && hemisphereEnd != npos) {
        const std::string_view hemisphere = cursor.substr(0, hemisphereEnd);
        if (hemisphere.size() == 1 && hemisphere[0] == negative) {
            value = -value;
        }
        cursor.remove_prefix(hemisphereEnd + 1);
    }
    // The degrees are two or three characters, so a value whose minutes are possible
    // is finite; a NaN fails the comparison all the same.
    const bool possible = minutesPossible && std::fabs(value) <= limit;
    destination = possible ? value : NoValue;
}

}  // namespace

// Most fields are a plain decimal up to their delimiter, read in the one pass that
// finds it: a "," or, with no "," after it, the "*" that ends the last field. An
// empty field before a "," is NoValue. The rest are read the long way.
void takeNumber(FieldCursor& cursor, double& destination) noexcept {
    const char* const end = cursor.data() + cursor.size();
    if (!cursor.empty() && cursor[0] == ',') {
        destination = NoValue;
        cursor.remove_prefix(1);
        return;
    }
    double value = 0.0;
    const char* const stop = plainDecimal(cursor.data(), end, value);
    const auto lastField = [stop, end] {
        return *stop == '*' &&
               findComma(FieldCursor(stop, static_cast<std::size_t>(end - stop))) == npos;
    };
    if (stop != nullptr && stop != end && (*stop == ',' || lastField())) {
        destination = value;
        cursor.remove_prefix(static_cast<std::size_t>(stop - cursor.data()) + 1);
        return;
    }
    takeField(cursor, destination, NoValue, fieldNumber);
}

// Up to nine digits before the ",": their integer is the double takeNumber reads;
// none, an empty field, is NoValue as there.
void takeWholeNumber(FieldCursor& cursor, double& destination) noexcept {
    constexpr std::size_t mostDigits = 9;
    std::uint32_t value = 0;
    std::size_t at = 0;
    for (; at < cursor.size() && at < mostDigits; ++at) {
        const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(cursor[at])) - '0';
        if (digit >= 10) {
            break;
        }
        value = value * 10 + digit;
    }
    if (at < cursor.size() && cursor[at] == ',') {
        destination = at > 0 ? static_cast<double>(value) : NoValue;  // empty: absent
        cursor.remove_prefix(at + 1);
        return;
    }
    takeNumber(cursor, destination);
}

// A field of one to nine digits before its "," is read in the pass that finds the
// ","; it cannot overflow, and fieldInteger reads it the same. The rest are read
// the long way.
void takeInteger(FieldCursor& cursor, std::int32_t& destination) noexcept {
    constexpr std::size_t mostDigits = 9;
    std::int32_t value = 0;
    std::size_t at = 0;
    for (; at < cursor.size() && at < mostDigits; ++at) {
        const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(cursor[at])) - '0';
        if (digit >= 10) {
            break;
        }
        value = value * 10 + static_cast<std::int32_t>(digit);
    }
    if (at > 0 && at < cursor.size() && cursor[at] == ',') {
        destination = value;
        cursor.remove_prefix(at + 1);
        return;
    }
    takeField(cursor, destination, NoValueInteger, fieldInteger);
}

void takeLatitude(FieldCursor& cursor, double& latitude) noexcept {
    takeCoordinate(cursor, latitude, 2, 'S', 90.0);
}

void takeLongitude(FieldCursor& cursor, double& longitude) noexcept {
    takeCoordinate(cursor, longitude, 3, 'W', 180.0);
}

void skipField(FieldCursor& cursor) noexcept {
    const std::size_t comma = findComma(cursor);
    if (comma != npos) {
        cursor.remove_prefix(comma + 1);
    }
}

char statusAt(std::string_view body, int n) noexcept {
    std::size_t position = 0;
    for (int comma = 0; comma < n; ++comma) {
        const std::size_t found = findComma(body.substr(position));
        if (found == npos) {
            return 'V';
        }
        position += found;
        ++position;
    }
    return position < body.size() ? body[position] : '\0';
}

}  // namespace torven
