// Windows: one replay of torven-sim on the system's own Win32. As on Linux: the
// driver loaded in the framework host and its device prepared, a client connected
// and subscribed while the position library delivers, the records printed, then
// everything taken down again. The capture reaches the library through a named pipe.
#pragma once

#include "cli/Options.h"

namespace sim::windows {

// The exit status; throws Failure for a failure with its one line.
int run(const Options& options);

}  // namespace sim::windows
