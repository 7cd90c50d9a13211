// One run of torven-sim: the driver loaded and its device prepared, a client
// connected and subscribed while the position library delivers, the records
// printed, then everything taken down again.
#pragma once

#include "cli/Options.h"
#include "run/Shutdown.h"

namespace sim {

// What a run whose standard output was closed under it ends with, once it has ended
// whole: 128 + SIGPIPE, as a shell reports a program that signal ended.
constexpr int readerGoneStatus = 141;
// What a replay Ctrl-C cut short ends with, after its summary: 128 + SIGINT.
constexpr int interruptedStatus = 130;

// The exit status; throws Failure for a failure with its one line.
int run(const Options& options, Shutdown& shutdown);

}  // namespace sim
