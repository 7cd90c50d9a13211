// Windows: the position library found where the driver finds it, under the system
// folder, and its settings in the process environment.
#include "run/PositionLibrary.h"

#include "run/Failure.h"
#include "run/Text.h"

#include "nmea/HelperLibrary.h"

#include <cstdlib>

namespace sim {

PositionLibrary::PositionLibrary() {
    const std::wstring path = torven::HelperLibrary::libraryPath();
    const std::string shown = utf8(path);
    if (path.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        throw Failure("no position library at " + (shown.empty() ? "the system folder" : shown) +
                      " (copy LocationHelper.dll there)");
    }
    module = LoadLibraryW(path.c_str());
    if (module == nullptr) {
        throw Failure("cannot load the position library " + shown);
    }
    setDeliveryHook = torven::procAddressAs<LocationHelperSetDeliveryHookFn>(
        GetProcAddress(module, "LocationHelperSetDeliveryHook"));
    if (setDeliveryHook == nullptr) {
        FreeLibrary(module);
        throw Failure("the position library " + shown +
                      " has no LocationHelperSetDeliveryHook: it is not this project's stand-in");
    }
}

PositionLibrary::~PositionLibrary() {
    setDeliveryHook(nullptr, nullptr);
    FreeLibrary(module);
}

void PositionLibrary::setHook(LocationHelperDeliveryHook hook, void* context) {
    setDeliveryHook(hook, context);
}

// A replay's library ends with its capture, and a connection it cannot make
// fails at once: the end and the cancel hooks are the live sources', which this
// build does not take.
void PositionLibrary::setEndHook(LocationHelperEndHook /*hook*/, void* /*context*/) {}

void PositionLibrary::setCancelDescriptor(int /*fd*/) {}

// The C runtime's environment, which the library's getenv reads: both modules use
// the system's msvcrt.dll.
void PositionLibrary::setSetting(const char* name, const std::string& value) {
    _putenv((std::string(name) + "=" + value).c_str());
}

}  // namespace sim
