// Numbers of a sentence's fields, read in place as _wtof and _wtol read them.
//
// A field of plain decimal digits, an optional sign and point, with at most fifteen
// digits, is read here: its digits are an integer a double holds exactly, and so is
// the power of ten it is divided by, so the one division gives the nearest double,
// which is what a correctly rounded conversion gives. Anything else (white space,
// exponents, more digits, other characters) goes to the runtime's conversion.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torven {

// text holds length characters of the field; the character after them ends it (its
// "," or "*"), so the runtime's conversion stops there too.
double fieldNumber(const wchar_t* text, std::size_t length) noexcept;

// The plain decimal that starts at text, read no further than end: where it stops,
// with its value, or null when it holds no digit or more than fifteen. A field that
// stops at its own end reads as fieldNumber reads it; one that stops elsewhere is
// not a plain decimal, and only the runtime knows its value.
const wchar_t* plainDecimal(const wchar_t* text, const wchar_t* end, double& value) noexcept;

std::int32_t fieldInteger(const wchar_t* text, std::size_t length) noexcept;

}  // namespace torven
