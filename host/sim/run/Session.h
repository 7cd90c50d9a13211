// One run of torven-sim, the same on both systems: the driver loaded and its device
// prepared, a client connected and subscribed while the position library delivers,
// the records handed to the sinks, then everything taken down again. What each
// system does its own way is system/SystemRun.h's.
#pragma once

#include "cli/Options.h"
#include "run/Shutdown.h"
#include "sinks/Sink.h"

#include <functional>
#include <memory>

namespace sim {

// What a run whose standard output was closed under it ends with, once it has ended
// whole: 128 + SIGPIPE, as a shell reports a program that signal ended.
constexpr int readerGoneStatus = 141;
// What a replay Ctrl-C cut short ends with, after its summary: 128 + SIGINT.
constexpr int interruptedStatus = 130;

// Makes the gpsd clients' server for --gpsd; a build that has one hands it in from
// its main, so that the run links without it where there is none.
using ClientSinkMaker = std::function<std::unique_ptr<ClientSink>(const Options& options)>;

// The exit status; throws Failure for a failure with its one line.
int run(const Options& options, Shutdown& shutdown, const ClientSinkMaker& clients = nullptr);

}  // namespace sim
