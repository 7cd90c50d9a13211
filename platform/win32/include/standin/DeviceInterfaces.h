// The device interfaces the stand-in's setup API reports, as the host sets them up,
// and that API's fault injection.
#pragma once

#include <platform/Kernel.h>

#include <string>
#include <vector>

namespace standin {

// One registered device interface. Each entry is a device of its own: its
// SP_DEVINFO_DATA.DevInst is the entry's position in the table.
struct DeviceInterface {
    GUID interfaceClass;
    std::wstring path;
    bool present;               // absent devices keep their interfaces, marked removed
    std::wstring friendlyName;  // empty: the device has none
};

// Replace, extend or empty the table. Sets made earlier keep the table they saw.
TORVEN_PLATFORM_API_CXX void setDeviceInterfaces(std::vector<DeviceInterface> interfaces);
TORVEN_PLATFORM_API_CXX void addDeviceInterface(DeviceInterface entry);
TORVEN_PLATFORM_API_CXX void clearDeviceInterfaces();

// The nth call from now to any of the five setup API functions (1 is the very next)
// fails with this error and does nothing else; a set it was to destroy stays valid.
// 0 disarms.
TORVEN_PLATFORM_API_CXX void failSetupApiCall(unsigned nth, DWORD error);

}  // namespace standin
