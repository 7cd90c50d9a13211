// The files of a run, checked before anything is opened for writing: an output that
// is one of the run's inputs would be destroyed by it, and a store that is not a
// regular file would hold the run up or be replaced by it.
#pragma once

#include "cli/Options.h"

#include <platform/Kernel.h>

#include <optional>
#include <string>

namespace sim {

// Throws Failure when the store is there and is not a regular file.
void checkStoreFile(const std::string& storeFile);

// What failed, when the driver could not keep its identifier in the store: the
// framework's answer, made precise by a look at the file where it can be.
std::string storeFailure(const std::string& storeFile, HRESULT answer);

// The line that refuses a run one of whose outputs (the GPX or SVG file, the store,
// standard output) is one of its inputs (the capture, the source device, the driver module,
// the store and its lock file), or nothing. A character device other than the source device is no
// clash: /dev/null takes any number of writers.
std::optional<std::string> sameFileClash(const Options& options, const std::string& storeFile);

}  // namespace sim
