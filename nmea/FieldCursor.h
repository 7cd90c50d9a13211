// Field primitives over a sentence body.
//
// A cursor is a view of the body's bytes not yet read; each primitive removes what
// it reads, so the next one starts at the next field. Fields are separated by ",",
// the last one ends at "*". Numbers convert as _wtof and _wtol convert the field
// widened: a field is converted only once its "," or "*" has been found inside the
// view, and that character stops every number, so nothing past the view is read.
#pragma once

#include <cstdint>
#include <string_view>

namespace torven {

using FieldCursor = std::string_view;

// An empty field stores NoValue; a cursor with no field left stores nothing. An
// empty last field is not removed, so each later read stores NoValue as well.
void takeNumber(FieldCursor& cursor, double& destination) noexcept;
void takeInteger(FieldCursor& cursor, std::int32_t& destination) noexcept;
// takeNumber for a field that is mostly a whole number (a PRN): the same value,
// read sooner when it is one.
void takeWholeNumber(FieldCursor& cursor, double& destination) noexcept;

// ddmm.mmmm and hemisphere; "S" negates. Minutes of 60 or more, more than 90
// degrees either way or a value that is not finite store NoValue, as an empty field.
void takeLatitude(FieldCursor& cursor, double& latitude) noexcept;
// dddmm.mmmm and hemisphere; "W" negates. The same, with 180 degrees.
void takeLongitude(FieldCursor& cursor, double& longitude) noexcept;

void skipField(FieldCursor& cursor) noexcept;

// First character of field n (from 0) without consuming anything; "V" when the
// body has fewer than n commas, the terminator when field n is empty at the end.
char statusAt(std::string_view body, int n) noexcept;

}  // namespace torven
