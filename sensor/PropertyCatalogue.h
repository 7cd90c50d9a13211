// The eleven sensor properties, in the order they are listed to clients.
#pragma once

#include <platform/Sensors.h>

#include <cstddef>

namespace torven {

inline constexpr std::size_t propertyCount = 11;

extern const PROPERTYKEY* const PropertyCatalogue[propertyCount];

// The friendly name until the modem's serial port is found, and the other fixed
// values the properties start with.
inline constexpr const WCHAR* defaultFriendlyName = L"Marrowen Torven HS-USB NMEA";
inline constexpr const WCHAR* sensorManufacturer = L"Marrowen Incorporated";
inline constexpr const WCHAR* sensorModel = L"88";
inline constexpr ULONG minimumReportIntervalMs = 100;

}  // namespace torven
