#include "system/windows/FrameworkClasses.h"

#include "run/Failure.h"
#include "run/Text.h"

#include <platform/ComBase.h>
#include <platform/PortableDevice.h>
#include <platform/Sensors.h>
#include <standin/Faults.h>

#include <string>

namespace sim::windows {
namespace {

// The module holding address, or null when none does.
HMODULE moduleAt(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &module)) {
        return nullptr;
    }
    return module;
}

std::string modulePath(HMODULE module) {
    if (module == nullptr) {
        return "no module";
    }
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    return length == 0 || length >= MAX_PATH ? "a module without a path" : utf8(path);
}

}  // namespace

void checkFrameworkClasses() {
    struct Class {
        const char* name;
        const CLSID& clsid;
    };
    const Class classes[] = {
        {"the sensor class extension", CLSID_SensorClassExtension},
        {"the portable-device values", CLSID_PortableDeviceValues},
        {"the portable-device values collection", CLSID_PortableDeviceValuesCollection},
        {"the portable-device key collection", CLSID_PortableDeviceKeyCollection},
    };
    // Any function this program imports from its own copy of the library.
    const HMODULE ours = moduleAt(reinterpret_cast<const void*>(&standin::outstanding));
    for (const Class& each : classes) {
        torven::ComPtr<IUnknown> made;
        const HRESULT created = CoCreateInstance(each.clsid, nullptr, CLSCTX_INPROC_SERVER,
                                                 IID_IUnknown, made.putVoid());
        if (FAILED(created)) {
            throw Failure("the system cannot make " + std::string(each.name) + " (" +
                          hresultText(created) +
                          "): register TorvenPlatform.dll with regsvr32");
        }
        // An object's first word points at its table of methods, in the module that
        // made it.
        const HMODULE maker = moduleAt(*reinterpret_cast<void* const*>(made.get()));
        if (maker != ours) {
            throw Failure("the system makes " + std::string(each.name) + " from " +
                          modulePath(maker) + ", not from the TorvenPlatform.dll this program "
                          "runs with (" + modulePath(ours) +
                          "), so the driver's events would not reach it: register this one "
                          "with regsvr32");
        }
    }
}

}  // namespace sim::windows
