// The sixteen location data fields the sensor publishes, in their fixed order: the
// timestamp first, then by platform name.
#pragma once

#include <platform/Sensors.h>

#include <cstddef>

namespace torven {

inline constexpr std::size_t dataFieldCount = 16;

// Each field's key and how its value is stored.
struct DataField {
    const PROPERTYKEY* key;
    VARTYPE type;  // VT_VECTOR | VT_UI1 for the PRN buffer
};

extern const DataField DataFieldCatalogue[dataFieldCount];

// The most PRNs of a GSA list that are stored; later ones are ignored.
inline constexpr std::size_t maxStoredPrns = 64;

}  // namespace torven
