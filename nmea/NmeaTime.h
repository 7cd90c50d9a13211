#pragma once

#include <cstdint>

namespace torven {

// The FILETIME of an NMEA time of day (hhmmss.sss) on the UTC date, by the system
// clock, that puts it within twelve hours of the clock: today's, yesterday's or
// tomorrow's. The leap second 23:59:60.x is 23:59:59.999. 0 when it is no valid
// time of day. The caller has ruled out NoValue.
std::uint64_t nmeaTimeToFileTime(double utcTime) noexcept;

}  // namespace torven
