// The in-band marker of an absent value.
#pragma once

#include <cstdint>
#include <limits>

namespace torven {

// Largest finite double (bit pattern 0x7FEFFFFFFFFFFFFF) and largest signed 32-bit
// integer. The test is exact equality, so a NaN counts as a value.
constexpr double NoValue = std::numeric_limits<double>::max();
constexpr std::int32_t NoValueInteger = std::numeric_limits<std::int32_t>::max();

constexpr bool isNoValue(double value) noexcept { return value == NoValue; }
constexpr bool isNoValue(std::int32_t value) noexcept { return value == NoValueInteger; }

}  // namespace torven
