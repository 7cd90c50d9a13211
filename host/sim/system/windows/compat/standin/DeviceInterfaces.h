// Windows: a device interface as the host describes the modem's (Modem.h). The
// setup API that is told of them is the system's: ModemRegistration registers them.
#pragma once

#include <platform/Kernel.h>

#include <string>

namespace standin {

struct DeviceInterface {
    GUID interfaceClass;
    std::wstring path;
    bool present;               // absent devices keep their interfaces, marked removed
    std::wstring friendlyName;  // empty: the device has none
};

}  // namespace standin
