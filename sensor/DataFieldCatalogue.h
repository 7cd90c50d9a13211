// The sixteen location data fields the sensor publishes, in their fixed order: the
// timestamp first, then by platform name.
#pragma once

#include <platform/Sensors.h>

#include <cstddef>
#include <cstdint>

namespace torven {

inline constexpr std::size_t dataFieldCount = 16;

// Each field's key and how its value is stored.
struct DataField {
    const PROPERTYKEY* key;
    VARTYPE type;  // VT_VECTOR | VT_UI1 for the PRN buffer
};

extern const DataField DataFieldCatalogue[dataFieldCount];

// What the updates last wrote into one scalar field of the store: its type and the
// bits of its value. known is false until a write succeeds, and again whenever the
// store may hold something else.
struct WrittenField {
    std::uint64_t bits = 0;
    VARTYPE type = VT_EMPTY;
    bool known = false;
};

// The time of day the updates last read and what it stands for, so that the
// sentences of one fix, which carry the same time, work it out once.
struct ReadTimeOfDay {
    std::uint64_t bits = 0;   // of the NMEA time, as a double
    std::uint64_t ticks = 0;  // since midnight
    bool valid = false;       // a time of day at all
    bool known = false;
};

// The most PRNs of a GSA list that are stored; later ones are ignored.
inline constexpr std::size_t maxStoredPrns = 64;

}  // namespace torven
