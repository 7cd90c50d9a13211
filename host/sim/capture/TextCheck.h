// What a capture's first bytes say it is: NMEA text, gzip-compressed text, or
// something else, which is refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

// How much of a capture's start tells text from anything else.
constexpr std::size_t sampleSize = 4096;

// The gzip magic number opens these bytes.
bool gzipMagic(std::string_view bytes);

// NMEA text, however damaged, is mostly printable: a NUL, or more than one byte in
// ten a control character other than a line end or a tab, is something else.
bool looksLikeText(std::string_view sample);

// The line that refuses a capture that is neither.
std::string refusal(const std::string& name);

}  // namespace sim
