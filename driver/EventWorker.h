// The one thread per prepared device that posts the sensor's events: a data-updated
// event carrying every data field on each data-ready signal, and the state on each
// state-changed signal, until the device's stop event ends it.
#pragma once

#include <platform/Kernel.h>

namespace torven {

// parameter: the LocationDevice, which outlives the thread (its teardown waits for
// the thread before anything else goes).
DWORD WINAPI eventWorkerMain(LPVOID parameter);

}  // namespace torven
