// Windows: the modem's serial port and network adapter registered through the
// system's setup API (device, friendly name, enabled interface) for the run, so that
// the driver's port discovery runs the system's implementation.
#pragma once

#include "run/Modem.h"

#include <string>
#include <vector>

namespace sim::windows {

class ModemRegistration {
public:
    // Throws Failure when the setup API refuses a step.
    explicit ModemRegistration(const std::wstring& instanceId);
    // Leaves the devices registered with their interfaces disabled, as an unplugged
    // modem's: the device's property store is kept with it.
    ~ModemRegistration();
    ModemRegistration(const ModemRegistration&) = delete;
    ModemRegistration& operator=(const ModemRegistration&) = delete;

private:
    struct Registered {
        GUID interfaceClass;
        std::wstring instance;
    };
    std::vector<Registered> interfaces;
};

}  // namespace sim::windows
