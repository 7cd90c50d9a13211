#include "system/posix/RunSettings.h"

#include "run/Failure.h"
#include "run/Text.h"

#include <standin/PropertyStoreFile.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace sim {

// One file per instance identifier, so that each keeps its own identity.
std::string defaultStoreFolder() {
    const char* const state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/torven-sim";
    }
    const char* const home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        throw Failure(
            "no XDG_STATE_HOME or HOME to keep the property store under; "
            "give --store FILE");
    }
    return std::string(home) + "/.local/state/torven-sim";
}

standin::FrameworkHostOptions hostOptions(const Options& options) {
    standin::FrameworkHostOptions made;
    made.instanceId = widened(options.instanceId);
    if (options.store.empty()) {
        made.propertyStoreFolder = widened(defaultStoreFolder());
    } else {
        made.propertyStoreFile = widened(options.store);
    }
    made.queueThreads = 4;
    return made;
}

std::string storeFile(const Options& options) {
    std::string path;
    const HRESULT named = standin::propertyStoreFile(hostOptions(options), path);
    if (FAILED(named)) {
        throw Failure("no file can be named for the property store (" + hresultText(named) + ")");
    }
    std::error_code failed;
    const std::filesystem::path real = std::filesystem::canonical(path, failed);
    return failed ? path : real.string();
}

GpsdDevice gpsdDevice(const Options& options) {
    GpsdDevice device;
    const std::string& source = options.source;
    if (source.rfind("serial:", 0) == 0) {
        const std::string rest = source.substr(7);
        const std::size_t at = rest.rfind('@');
        device.path = rest.substr(0, at);
        // The options have checked the speed already.
        device.bps =
            at == std::string::npos ? 9600u : static_cast<unsigned>(std::stoul(rest.substr(at + 1)));
    } else if (source.rfind("tcp:", 0) == 0) {
        device.path = "tcp://" + source.substr(4);
    } else if (options.capture == "-") {
        device.path = "/dev/stdin";
    } else {
        std::error_code failed;
        const std::filesystem::path absolute = std::filesystem::absolute(options.capture, failed);
        device.path = failed ? options.capture : absolute.lexically_normal().string();
    }
    device.path = gpsdDeviceName(device.path);
    return device;
}

}  // namespace sim
