#pragma once

#include <cstdint>

namespace torven {

// The FILETIME of an NMEA time of day (hhmmss.sss) on today's UTC date by the
// system clock, or 0 when it is no valid time of day. The caller has ruled out
// NoValue.
std::uint64_t nmeaTimeToFileTime(double utcTime) noexcept;

}  // namespace torven
