// torven-sim: see cli/Options.cpp for the command line and README.md for what it
// shows. This build serves gpsd clients too.
#include "run/Program.h"
#include "sinks/gpsd/GpsdServer.h"
#include "system/posix/RunSettings.h"

#include <chrono>
#include <memory>

int main(int argc, char** argv) {
    return sim::runProgram(argc, argv, [](const sim::Options& options) {
        return std::make_unique<sim::GpsdServer>(*options.gpsd, sim::gpsdDevice(options),
                                                 options.waitClients,
                                                 std::chrono::seconds(options.gpsdQuietSeconds));
    });
}
