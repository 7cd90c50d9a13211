#include "run/PositionLibrary.h"

#include "run/Failure.h"
#include "run/Text.h"

#include "nmea/HelperLibrary.h"

#include <sys/stat.h>

#include <cstdlib>

namespace sim {
namespace {

// The stand-in's loader reads the driver's backslashes as slashes.
std::string shownPath(std::string path) {
    for (char& c : path) {
        c = c == '\\' ? '/' : c;
    }
    return path;
}

}  // namespace

PositionLibrary::PositionLibrary() {
    const std::wstring path = torven::HelperLibrary::libraryPath();
    const std::string shown = shownPath(utf8(path));
    struct stat status {};
    if (path.empty() || stat(shown.c_str(), &status) != 0) {
        throw Failure("no position library at " + (shown.empty() ? "the system folder" : shown) +
                      " (build the location-helper target, or point TORVEN_SYSTEM_FOLDER at a "
                      "folder holding drivers/UMDF/LocationHelper.dll)");
    }
    module = LoadLibraryW(path.c_str());
    if (module == nullptr) {
        throw Failure("cannot load the position library " + shown);
    }
    setDeliveryHook = torven::procAddressAs<LocationHelperSetDeliveryHookFn>(
        GetProcAddress(module, "LocationHelperSetDeliveryHook"));
    setEnd = torven::procAddressAs<LocationHelperSetEndHookFn>(
        GetProcAddress(module, "LocationHelperSetEndHook"));
    setCancel = torven::procAddressAs<LocationHelperSetCancelDescriptorFn>(
        GetProcAddress(module, "LocationHelperSetCancelDescriptor"));
    if (setDeliveryHook == nullptr || setEnd == nullptr || setCancel == nullptr) {
        FreeLibrary(module);
        throw Failure("the position library " + shown +
                      " has no LocationHelperSetDeliveryHook, LocationHelperSetEndHook or "
                      "LocationHelperSetCancelDescriptor: it is not this project's stand-in");
    }
}

PositionLibrary::~PositionLibrary() {
    setDeliveryHook(nullptr, nullptr);
    setEnd(nullptr, nullptr);
    setCancel(-1);
    FreeLibrary(module);
}

void PositionLibrary::setHook(LocationHelperDeliveryHook hook, void* context) {
    setDeliveryHook(hook, context);
}

void PositionLibrary::setEndHook(LocationHelperEndHook hook, void* context) {
    setEnd(hook, context);
}

void PositionLibrary::setCancelDescriptor(int fd) { setCancel(fd); }

void PositionLibrary::setSetting(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
}

}  // namespace sim
