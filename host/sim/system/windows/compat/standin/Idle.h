// Windows: the lockstep's idle wait is the host's own, counted from the driver's
// import table (ImportHooks.h), since the kernel objects are the system's.
#pragma once

#include "system/windows/ImportHooks.h"

namespace standin {

inline bool waitUntilIdle(DWORD timeoutMs) { return sim::windows::waitUntilIdle(timeoutMs); }

}  // namespace standin
