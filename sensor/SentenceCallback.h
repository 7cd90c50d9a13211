// The callback the position library delivers NMEA text to.
#pragma once

namespace torven {

// text: NUL-terminated 8-bit NMEA text in the thread's ANSI code page; null or empty
// changes nothing. Frames and parses the text into the sensor's fix record and hands
// the values of the last sentence's kind to the sensor's update for that kind. Does
// nothing while no sensor exists; never fails back into the library.
void onNmeaSentence(const char* text) noexcept;

}  // namespace torven
