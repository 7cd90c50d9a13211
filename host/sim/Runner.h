// One run of torven-sim: the driver loaded and its device prepared, a client
// connected and subscribed while the position library delivers, the records
// printed, then everything taken down again.
#pragma once

#include "Options.h"
#include "Shutdown.h"

namespace sim {

// The exit status; throws Failure for a failure with its one line.
int run(const Options& options, Shutdown& shutdown);

}  // namespace sim
