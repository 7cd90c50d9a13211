// Lockstep control for tests and the host: wait until the stand-in's threads have
// finished reacting to every event set so far.
#pragma once

#include <platform/Kernel.h>

namespace standin {

// True as soon as the stand-in is idle, false when timeoutMs (or INFINITE) passes
// first.
//
// A thread is busy from the moment a wait of it returns because of an event, until it
// next enters a wait or ends; a thread made by CreateThread is busy from its creation
// until its first wait. The stand-in is idle at an instant when no thread is busy and
// no thread blocked in a wait has that wait satisfied (an event set for it, not yet
// taken). So once an event is set, idle means its waiter has woken, done what the event
// asked for and is waiting again, or has ended.
//
// The caller counts as waiting, and is never busy itself. A thread that never waits on
// an object (one blocked reading a device, say) is invisible: it is neither awaited nor
// does it hold idle off, unless CreateThread made it and it has not yet waited, in
// which case it holds idle off until it does. A wait that ends by timing out, or
// because a thread ended, does not make its thread busy.
TORVEN_PLATFORM_API_CXX bool waitUntilIdle(DWORD timeoutMs);

}  // namespace standin
