// Test control of the stand-in's system clock.
#pragma once

#include <platform/Kernel.h>

namespace standin {

// From now on GetSystemTime and GetSystemTimeAsFileTime report this instant until
// the clock is set again or released. Returns false, leaving the clock as it was,
// when the time is not one SystemTimeToFileTime accepts.
TORVEN_PLATFORM_API_CXX bool setSystemClock(const SYSTEMTIME& now);

// Back to the machine's real clock.
TORVEN_PLATFORM_API_CXX void useRealSystemClock();

}  // namespace standin
