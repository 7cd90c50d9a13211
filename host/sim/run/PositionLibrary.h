// The stand-in position library, as the driver will find it, held open by the host
// for its delivery hook, and the settings it reads when the driver starts it.
#pragma once

#include "cli/Options.h"

#include "positionlib/LocationHelper.h"

#include <platform/Loader.h>

#include <string>

namespace sim {

class PositionLibrary {
public:
    // The file the driver loads (its system folder's drivers\UMDF\LocationHelper.dll).
    // Throws Failure when it is missing or has no delivery hook.
    PositionLibrary();
    // Takes the hooks away and gives the reference back.
    ~PositionLibrary();
    PositionLibrary(const PositionLibrary&) = delete;
    PositionLibrary& operator=(const PositionLibrary&) = delete;

    void setHook(LocationHelperDeliveryHook hook, void* context);
    void setEndHook(LocationHelperEndHook hook, void* context);
    // A descriptor that, once readable, makes a start that is connecting give up.
    void setCancelDescriptor(int fd);

    // The environment the library reads at its start: source, cutting and pace.
    static void configure(const std::string& source, const Options& options);

private:
    // One setting in the environment the library reads; the system's own way.
    static void setSetting(const char* name, const std::string& value);

    HMODULE module = nullptr;
    LocationHelperSetDeliveryHookFn setDeliveryHook = nullptr;
    LocationHelperSetEndHookFn setEnd = nullptr;
    LocationHelperSetCancelDescriptorFn setCancel = nullptr;
};

}  // namespace sim
