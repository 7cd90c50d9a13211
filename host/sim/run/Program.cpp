#include "run/Program.h"

#include "cli/Options.h"
#include "run/Failure.h"
#include "run/Shutdown.h"

#include <cstdio>
#include <exception>

namespace sim {

int runProgram(int argc, char** argv, const ClientSinkMaker& clients) {
    try {
        // First, before any thread is made, so that every thread leaves the stop
        // signals to it.
        Shutdown shutdown;
        const Parsed parsed = parseCommandLine(argc, argv);
        if (!parsed.options) {
            return parsed.exitStatus;
        }
        const int status = run(*parsed.options, shutdown, clients);
        // Records that never reached their reader are a failed run, not a quiet one.
        if (status == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)) {
            std::fprintf(stderr, "torven-sim: cannot write the records to standard output\n");
            return 1;
        }
        return status;
    } catch (const Failure& failure) {
        std::fprintf(stderr, "torven-sim: %s\n", failure.what());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "torven-sim: unexpected failure: %s\n", failure.what());
    }
    return 1;
}

}  // namespace sim
