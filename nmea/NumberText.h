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
// not a plain decimal, and only the runtime knows its value.
const char* plainDecimal(const char* text, const char* end, double& value) noexcept;

std::int32_t fieldInteger(const char* text, std::size_t length) noexcept;

}  // namespace torven
