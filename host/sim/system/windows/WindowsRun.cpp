// Windows: the property store is a registry key (--store names one under
// HKEY_LOCAL_MACHINE, else the device's Device Parameters key), kept by the
// framework library; the modem is registered through the system's setup API; the
// driver module's kernel objects are counted, and its clock is the host's, through
// its import table; and once everything is down, the class library must be free to
// unload and nothing the driver made may be left.
#include "system/SystemRun.h"

#include "run/Failure.h"
#include "run/Text.h"
#include "system/windows/FrameworkClasses.h"
#include "system/windows/ImportHooks.h"
#include "system/windows/ModemRegistration.h"

#include <standin/Faults.h>

namespace sim {

std::optional<PreparedRun> prepareRun(const Options& options) {
    return PreparedRun{options, options.store.empty() ? "the device's Device Parameters key"
                                                      : "HKEY_LOCAL_MACHINE\\" + options.store};
}

struct SystemRun::Parts {
    explicit Parts(const PreparedRun& run)
        : options(run.options), store(run.store), modem(widened(run.options.instanceId)) {}

    const Options& options;
    const std::string store;
    const windows::ModemRegistration modem;
};

namespace {

HMODULE checked(HMODULE module) {
    windows::checkFrameworkClasses();
    if (!windows::countKernelObjects(module) || !windows::hookSystemClock(module) ||
        !windows::hookSystemClock(GetModuleHandleW(L"TorvenPlatform.dll"))) {
        throw Failure("cannot count the driver module's kernel objects: it has no import table");
    }
    return module;
}

}  // namespace

SystemRun::SystemRun(const PreparedRun& run, HMODULE module)
    : parts((checked(module), std::make_unique<Parts>(run))) {}

SystemRun::~SystemRun() = default;

standin::FrameworkHostOptions SystemRun::hostOptions() const {
    standin::FrameworkHostOptions made;
    made.instanceId = widened(parts->options.instanceId);
    made.propertyStoreFile = widened(parts->options.store);  // a key under HKEY_LOCAL_MACHINE
    made.queueThreads = 4;
    return made;
}

std::string SystemRun::storeFailure(HRESULT answer) const { return hresultText(answer); }

void SystemRun::checkNothingLeft() {
    // The class library must be free to go too.
    using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();
    const auto canUnload = reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"TorvenPlatform.dll"), "DllCanUnloadNow")));
    if (canUnload == nullptr || canUnload() != S_OK) {
        throw Failure("the framework's class library would not unload (DllCanUnloadNow)");
    }
    const standin::Outstanding left = standin::outstanding();
    const long handles = windows::openHandles();
    if (left.objects != 0 || handles != 0) {
        throw Failure("the run left " + std::to_string(left.objects) +
                      " framework objects and " + std::to_string(handles) +
                      " of the driver's kernel objects behind");
    }
}

}  // namespace sim
