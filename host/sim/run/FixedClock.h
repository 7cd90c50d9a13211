// A fixed system clock, held for a scope: the clock the driver's reports are dated
// by until the run ends.
#pragma once

#include "run/Failure.h"

#include <platform/Kernel.h>
#include <standin/Clock.h>

namespace sim {

class FixedClock {
public:
    explicit FixedClock(const SYSTEMTIME& now) {
        if (!standin::setSystemClock(now)) {
            throw Failure("the platform refused the clock");
        }
    }
    ~FixedClock() { standin::useRealSystemClock(); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;
};

}  // namespace sim
