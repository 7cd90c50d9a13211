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

// On failure the descriptor is empty and error is one line saying why.
UniqueFd openSource(const SourceSetting& source, std::string& error);

struct ReadResult {
    enum class Outcome { Data, End, Stopped, Failed } outcome;
    size_t count = 0;
    std::string error;
};

// Waits for input (interrupted by stop) and reads what is there, up to capacity.
ReadResult readSome(int fd, char* buffer, size_t capacity, const StopSignal& stop);

}  // namespace torven::positionlib
