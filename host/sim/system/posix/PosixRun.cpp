// POSIX: the property store is a file of the stand-in framework (one per instance
// identifier under the state folder unless --store names one), locked by the run
// (StoreLock.h); the modem's device interfaces are the stand-in setup API's table.
#include "system/SystemRun.h"

#include "run/Failure.h"
#include "run/FileChecks.h"
#include "run/Modem.h"
#include "run/Text.h"
#include "sinks/ReplacedFile.h"
#include "sinks/TerminalLine.h"
#include "system/posix/RunSettings.h"

#include <standin/DeviceInterfaces.h>

#include <csignal>
#include <filesystem>

namespace sim {

std::optional<PreparedRun> prepareRun(const Options& options) {
    // A reader that goes away is a failed write to notice, not a signal that ends the
    // process with its files cut short.
    std::signal(SIGPIPE, SIG_IGN);
    // As for --gpx: a folder that is not there is a slip to say, not one to make.
    if (!options.store.empty()) {
        const std::filesystem::path folder = std::filesystem::path(options.store).parent_path();
        std::error_code failed;
        if (!folder.empty() && !std::filesystem::is_directory(folder, failed)) {
            const bool there = std::filesystem::exists(folder, failed);
            throw Failure("cannot keep the property store " + options.store + ": " +
                          (there ? folder.string() + " is not a folder"
                                 : "there is no folder " + folder.string()));
        }
    }
    // A store named by a link is the file the link names, locked and replaced there,
    // not the link.
    PreparedRun prepared{options, {}};
    if (!options.store.empty()) {
        prepared.options.store = followedLinks(options.store);
    }
    prepared.store = storeFile(prepared.options);
    checkStoreFile(prepared.store);
    if (const std::optional<std::string> clash = sameFileClash(options, prepared.store)) {
        warn("torven-sim: %s\n", clash->c_str());
        return std::nullopt;
    }
    return prepared;
}

struct SystemRun::Parts {
    const Options& options;
    const std::string store;
};

SystemRun::SystemRun(const PreparedRun& run, HMODULE /*module*/)
    : parts(std::make_unique<Parts>(Parts{run.options, run.store})) {
    standin::setDeviceInterfaces(modemInterfaces(widened(run.options.instanceId)));
}

SystemRun::~SystemRun() { standin::clearDeviceInterfaces(); }

standin::FrameworkHostOptions SystemRun::hostOptions() const {
    return sim::hostOptions(parts->options);
}

std::string SystemRun::storeFailure(HRESULT answer) const {
    return sim::storeFailure(parts->store, answer);
}

void SystemRun::checkNothingLeft() {}  // the stand-in's leak accounting is the tests'

}  // namespace sim
