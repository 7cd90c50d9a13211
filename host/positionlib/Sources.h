// Opening the three kinds of source, and reading from any of them. Opening happens
// in the caller's thread so that a source that cannot be had fails the start; the
// reads happen on the delivery thread.
#pragma once

#include "Settings.h"
#include "StopSignal.h"
#include "UniqueFd.h"

#include <cstddef>
#include <string>

namespace torven::positionlib {

// On failure the descriptor is empty and error is one line saying why. A connection
// being made is given up once cancel (if not negative) is readable.
UniqueFd openSource(const SourceSetting& source, std::string& error, int cancel = -1);

// How lines about the source name it: "127.0.0.1:10110", "serial port /dev/ttyUSB2",
// "capture drive.nmea".
std::string sourceName(const SourceSetting& source);

// Whether the source is a live one, which may be opened again when it ends.
bool isLive(const SourceSetting& source);

// error: why the read failed, without naming the source.
struct ReadResult {
    enum class Outcome { Data, End, Stopped, Failed } outcome;
    size_t count = 0;
    std::string error;
};

// Waits for input (interrupted by stop) and reads what is there, up to capacity.
ReadResult readSome(int fd, char* buffer, size_t capacity, const StopSignal& stop);

}  // namespace torven::positionlib
