// POSIX: what the options mean for the stand-in framework host's property store
// and for the gpsd clients.
#pragma once

#include "cli/Options.h"
#include "sinks/gpsd/GpsdRecords.h"

#include "positionlib/Settings.h"

#include <standin/FrameworkHost.h>

#include <string>

namespace sim {

// The device's instance identifier and its property store: the file --store names,
// or else one file per instance identifier under the state folder. Throws Failure
// when there is no state folder to use.
standin::FrameworkHostOptions hostOptions(const Options& options);

// $XDG_STATE_HOME/torven-sim, or ~/.local/state/torven-sim.
std::string defaultStoreFolder();

// The file the framework keeps the device's property store in, as hostOptions names
// it; a symbolic link there resolved. Throws Failure when no file can be named.
std::string storeFile(const Options& options);

// The device gpsd clients are told of: the capture (/dev/stdin for "-"), the
// serial port with its speed, or tcp://HOST:PORT; named within what gpsd's clients
// take (gpsdDeviceName).
GpsdDevice gpsdDevice(const Options& options);

}  // namespace sim
