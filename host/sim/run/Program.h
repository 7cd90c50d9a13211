// torven-sim as a program, the same on both systems once its main has its arguments
// as UTF-8: the stop signals taken, the command line read, the run, and its status.
#pragma once

#include "run/Session.h"

namespace sim {

// The exit status. Every failure ends with its one line on standard error.
int runProgram(int argc, char** argv, const ClientSinkMaker& clients = nullptr);

}  // namespace sim
