// What a run does its own way on each system: where the device's property store is
// and how the framework host is told of it, what stands for the modem, what is
// checked of the driver module once it is loaded, and what once everything is down.
// One implementation per system (system/posix, system/windows); the run itself is
// the same on both (run/Session.cpp).
#pragma once

#include "cli/Options.h"

#include <platform/Kernel.h>
#include <platform/Loader.h>
#include <standin/FrameworkHost.h>

#include <memory>
#include <optional>
#include <string>

namespace sim {

struct PreparedRun {
    Options options;    // with the store as the run is to use it
    std::string store;  // the store as the run's lines name it
};

// Before anything of the run: the store settled and checked. Throws Failure;
// nothing when the run must not start, its line said (exit status 2).
std::optional<PreparedRun> prepareRun(const Options& options);

class SystemRun {
public:
    // Once the driver module is loaded, before it starts: the modem's devices made
    // known. Throws Failure.
    SystemRun(const PreparedRun& run, HMODULE module);
    // The modem's devices gone again.
    ~SystemRun();
    SystemRun(const SystemRun&) = delete;
    SystemRun& operator=(const SystemRun&) = delete;

    standin::FrameworkHostOptions hostOptions() const;
    // Why the store would not keep the persistent identifier, from the driver's
    // answer.
    std::string storeFailure(HRESULT answer) const;

    // After a run that ended well, everything taken down: throws Failure for what the
    // driver or the framework left behind.
    static void checkNothingLeft();

private:
    struct Parts;
    const std::unique_ptr<Parts> parts;
};

}  // namespace sim
