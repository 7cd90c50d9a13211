// The modem the device stands for: a composite USB device whose NMEA serial port is
// the function the driver is loaded on, and whose network adapter is its first
// function. Port discovery finds both by the instance identifier's parts.
#pragma once

#include <standin/DeviceInterfaces.h>

#include <string>
#include <vector>

namespace sim {

inline constexpr const char* defaultInstanceId = "USB\\VID_1234&PID_5678&MI_02\\7&2B3C4D5E&0&0002";
inline constexpr const wchar_t* portFriendlyName = L"Modem NMEA Port (COM5)";
inline constexpr const wchar_t* adapterFriendlyName = L"Modem Mobile Broadband Adapter";

// The adapter's and the port's interfaces for a device with this instance identifier
// (ENUMERATOR\DEVICE\INSTANCE); none when it has fewer parts, so that discovery
// finds nothing.
std::vector<standin::DeviceInterface> modemInterfaces(const std::wstring& instanceId);

// The characters of an interface path the driver reads: what its 4,104-byte detail
// buffer holds after the structure's size field, its terminator left out (1,024
// where WCHAR is 4 bytes, 2,049 where it is 2).
extern const std::size_t interfacePathCapacity;

// The longest path of modemInterfaces(instanceId); 0 when there are none.
std::size_t longestInterfacePath(const std::wstring& instanceId);

}  // namespace sim
