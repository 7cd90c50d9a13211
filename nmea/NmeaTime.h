#pragma once

#include <cstdint>

namespace torven {

// The FILETIME of an NMEA time of day (hhmmss.sss) on the UTC date, by the system
// clock, that puts it within twelve hours of the clock: today's, yesterday's or
// tomorrow's. The leap second 23:59:60.x is 23:59:59.999. 0 when it is no valid
// time of day. The caller has ruled out NoValue.
std::uint64_t nmeaTimeToFileTime(double utcTime) noexcept;

// The two halves of that conversion, for a reader of NMEA text that keeps its own
// clock. False when utcTime is no valid time of day; else ticks holds the 100 ns
// ticks since midnight it stands for, the leap second folded as above.
bool nmeaTimeOfDay(double utcTime, std::uint64_t& ticks) noexcept;
// A time of day (ticks since midnight) on the date that puts it within twelve hours
// of clock (FILETIME ticks): the clock's, the day before or the day after.
std::uint64_t onNearestDate(std::uint64_t clock, std::uint64_t ofDay) noexcept;
// A time of day (ticks since midnight) on the date nearest the system clock, as
// nmeaTimeToFileTime dates it.
std::uint64_t onNearestDateToClock(std::uint64_t ofDay) noexcept;

}  // namespace torven
