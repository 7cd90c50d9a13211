// Windows: the clock the driver's and the framework's GetSystemTime calls answer is
// the host's own, through their import tables (ImportHooks.h).
#pragma once

#include "system/windows/ImportHooks.h"

namespace standin {

inline bool setSystemClock(const SYSTEMTIME& now) { return sim::windows::fixClock(now); }
inline void useRealSystemClock() { sim::windows::useSystemClock(); }

}  // namespace standin
