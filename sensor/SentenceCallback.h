// The callback the position library delivers NMEA text to.
#pragma once

#include <vector>

namespace torven {

// text: NUL-terminated 8-bit NMEA text in the thread's ANSI code page; null or empty
// changes nothing. Frames and parses the text into the sensor's fix record and, for
// each sentence in turn, hands the values of its kind to the sensor's update for
// that kind. Does nothing while no sensor exists; never fails back into the library.
void onNmeaSentence(const char* text) noexcept;

// Takes back the storage of a PRN list the GSA update is done with, so that the next
// GSA's hand-over copies into it without allocating.
void keepPrnList(std::vector<double>&& list) noexcept;

}  // namespace torven
