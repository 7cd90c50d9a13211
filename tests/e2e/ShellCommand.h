// torven-sim run from a shell command line, as a user types one: pipes, redirections
// and files made on the way.
#pragma once

#include "SimProcess.h"

#include <string>

namespace e2e {

// Runs the command with /bin/sh in the folder, standard input from /dev/null unless
// it says otherwise. In the command "{sim}" stands for torven-sim under a time limit,
// with XDG_STATE_HOME=<folder>/state; the status is the command's, 124 when the limit
// struck.
Finished runShell(const std::string& command, const fs::path& folder);

// What runs a command in a mount namespace of its own ("unshare -m", or "unshare -rm"
// for a user who is not root), where a test may mount a small tmpfs; empty when this
// machine allows neither.
std::string mountNamespace();

}  // namespace e2e
