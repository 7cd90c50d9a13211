// torven-sim: see Options.cpp for the command line and README.md for what it shows.
#include "run/Failure.h"
#include "cli/Options.h"
#include "run/Session.h"
#include "run/Shutdown.h"
#include "sinks/gpsd/GpsdServer.h"
#include "system/posix/RunSettings.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

int main(int argc, char** argv) {
    try {
        // First, before any thread is made, so that every thread leaves the stop
        // signals to it.
        sim::Shutdown shutdown;
        const sim::Parsed parsed = sim::parseCommandLine(argc, argv);
        if (!parsed.options) {
            return parsed.exitStatus;
        }
        const sim::ClientSinkMaker gpsd = [](const sim::Options& options) {
            return std::make_unique<sim::GpsdServer>(*options.gpsd, sim::gpsdDevice(options),
                                                     options.waitClients,
                                                     std::chrono::seconds(options.gpsdQuietSeconds));
        };
        const int status = sim::run(*parsed.options, shutdown, gpsd);
        // Records that never reached their reader are a failed run, not a quiet one.
        if (status == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)) {
            std::fprintf(stderr, "torven-sim: cannot write the records to standard output\n");
            return 1;
        }
        return status;
    } catch (const sim::Failure& failure) {
        std::fprintf(stderr, "torven-sim: %s\n", failure.what());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "torven-sim: unexpected failure: %s\n", failure.what());
    }
    return 1;
}
