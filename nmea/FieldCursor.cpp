#include "nmea/FieldCursor.h"

#include "nmea/NoValue.h"

#include <platform/Kernel.h>

namespace torven {
namespace {

constexpr auto npos = std::wstring_view::npos;

// Where the next field ends: its "," or, for the last field, its "*". Returns
// npos when the cursor holds no further field.
std::size_t fieldEnd(FieldCursor cursor) noexcept {
    if (cursor.empty()) {
        return npos;
    }
    const std::size_t comma = cursor.find(L',');
    return comma != npos ? comma : cursor.find(L'*');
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
        if (cursor[0] == L',') {
            cursor.remove_prefix(1);
        }
        return;
    }
    destination = convert(cursor.data());
    cursor.remove_prefix(end + 1);
}

// The degree digits as _wtof reads them. Digits alone are a whole number, which
// every conversion gives exactly; anything else goes to _wtof.
double degreesOf(const wchar_t* degrees, std::size_t length) noexcept {
    int whole = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (degrees[i] < L'0' || degrees[i] > L'9') {
            return _wtof(degrees);
        }
        whole = whole * 10 + (degrees[i] - L'0');
    }
    return length > 0 ? static_cast<double>(whole) : _wtof(degrees);
}

// The first digits characters of the field as degrees, the rest as minutes.
double degreesAndMinutes(std::wstring_view field, std::size_t digits) noexcept {
    wchar_t degrees[4] = {};
    const std::size_t degreeLength = field.size() < digits ? field.size() : digits;
    field.copy(degrees, degreeLength);
    const double minutes = field.size() > digits ? _wtof(field.data() + digits) : 0.0;
    return degreesOf(degrees, degreeLength) + minutes / 60.0;
}

// Reads a coordinate and its hemisphere; negative is the one hemisphere letter
// that makes the value negative.
void takeCoordinate(FieldCursor& cursor, double& destination, std::size_t digits,
                    wchar_t negative) noexcept {
    if (cursor.empty()) {
        return;
    }
    const std::size_t comma = cursor.find(L',');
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
    double value = degreesAndMinutes(cursor.substr(0, comma), digits);
    cursor.remove_prefix(comma + 1);

    const std::size_t hemisphereEnd = cursor.find(L',');
    if (!cursor.empty() && hemisphereEnd != npos) {
        const std::wstring_view hemisphere = cursor.substr(0, hemisphereEnd);
        if (hemisphere.size() == 1 && hemisphere[0] == negative) {
            value = -value;
        }
        cursor.remove_prefix(hemisphereEnd + 1);
    }
    destination = value;
}

}  // namespace

void takeNumber(FieldCursor& cursor, double& destination) noexcept {
    takeField(cursor, destination, NoValue, _wtof);
}

void takeInteger(FieldCursor& cursor, std::int32_t& destination) noexcept {
    takeField(cursor, destination, NoValueInteger,
              [](const wchar_t* text) -> std::int32_t { return _wtol(text); });
}

void takeLatitude(FieldCursor& cursor, double& latitude) noexcept {
    takeCoordinate(cursor, latitude, 2, L'S');
}

void takeLongitude(FieldCursor& cursor, double& longitude) noexcept {
    takeCoordinate(cursor, longitude, 3, L'W');
}

void skipField(FieldCursor& cursor) noexcept {
    const std::size_t comma = cursor.find(L',');
    if (comma != npos) {
        cursor.remove_prefix(comma + 1);
    }
}

wchar_t statusAt(std::wstring_view body, int n) noexcept {
    std::size_t position = 0;
    for (int comma = 0; comma < n; ++comma) {
        position = body.find(L',', position);
        if (position == npos) {
            return L'V';
        }
        ++position;
    }
    return position < body.size() ? body[position] : L'\0';
}

}  // namespace torven
