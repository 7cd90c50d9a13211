// Windows: the replay's view of the driver's kernel objects, taken from the
// driver's own import table. The host points the module's imports of the kernel32
// event, wait and thread functions at counting functions here, each of which keeps
// the count and then calls the system's own function, so the system's
// implementation does all the work and the host knows, exactly as the Linux
// stand-in knows it, when the driver is idle. The same way, a fixed clock is the
// one the driver's and the framework's GetSystemTime calls answer.
#pragma once

#include <platform/Kernel.h>

namespace sim::windows {

// Points module's kernel32 imports of CreateEventW, SetEvent, ResetEvent, the waits,
// CreateThread and CloseHandle at the counting functions. False when the module
// has no import table to change or imports none of them.
bool countKernelObjects(HMODULE module);
// Points module's imports of GetSystemTime and GetSystemTimeAsFileTime at the
// host's clock, which is the system's until fixClock is called.
bool hookSystemClock(HMODULE module);
// False, leaving the clock as it was, for a time SystemTimeToFileTime refuses.
bool fixClock(const SYSTEMTIME& now);
// The system's clock again.
void useSystemClock();

// The idle wait, as the Linux stand-in's standin::waitUntilIdle: true once no
// thread of a counted module is busy and no wait of one is satisfied, false when
// timeoutMs passes first.
//
// A thread is busy from the moment a counted wait of it returns because of an
// event the module made, until its next counted wait or its end; a thread the
// module made with CreateThread is busy from its creation until its first wait. A
// wait is satisfied while an event it waits for has been set and not yet taken.
// The caller counts as waiting, and is never busy itself.
bool waitUntilIdle(DWORD timeoutMs);

// The events and threads the counted modules made and have not closed.
long openHandles();

}  // namespace sim::windows
