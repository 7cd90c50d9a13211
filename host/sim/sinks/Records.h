// What the client receives, as plain values: the sensor's properties, its state
// changes and its sixteen data fields, independent of how they are printed.
#pragma once

#include <platform/PortableDevice.h>
#include <platform/Sensors.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sim {

struct Timestamp {
    std::uint64_t ticks;  // FILETIME: 100 ns since 1601-01-01 UTC
};

// One value as the variant held it. Empty (null): VT_EMPTY, an error value, or a
// key the answer did not hold.
using Value = std::variant<std::monostate, std::int64_t, float, double, std::string, Timestamp,
                           std::vector<std::int64_t>>;

Value valueOf(const PROPVARIANT& variant);

struct FieldName {
    const char* name;  // the JSON name
    const PROPERTYKEY* key;
};

// In the order the sensor lists them.
inline constexpr std::size_t dataFieldCount = 16;
extern const FieldName dataFieldNames[dataFieldCount];
using DataFields = std::array<Value, dataFieldCount>;

inline constexpr std::size_t propertyCount = 11;
extern const FieldName propertyNames[propertyCount];
// The state is a name here ("NO_DATA"), the GUIDs braced upper-case text.
using Properties = std::array<Value, propertyCount>;

DataFields dataFieldsOf(IPortableDeviceValues* values);
// The value of one data field by its key; empty for a key that is not one of them.
const Value& fieldOf(const DataFields& fields, const PROPERTYKEY& key);
Properties propertiesOf(IPortableDeviceValues* values);

// The geoid's height above the ellipsoid, to the millimetre, as the two altitudes the
// sensor holds give it: the ellipsoid altitude less the sea-level altitude. Nothing
// unless both hold a finite value.
std::optional<double> geoidSeparation(const DataFields& fields);

// "READY", "NO_DATA", "INITIALIZING", ...
const char* stateName(SensorState state);

// What the driver made of the text it was given, as its traces tell.
struct SentenceCounts {
    std::size_t framed = 0;        // sentences framed, from a "$" to a line end
    std::size_t otherTalkers = 0;  // of those: neither GP nor proprietary, not read
    std::size_t checksumFailures = 0;  // of those: dropped for a checksum that did not hold
};

struct Summary {
    std::size_t deliveries = 0;
    std::size_t dataEvents = 0;
    std::size_t stateEvents = 0;
    double durationSeconds = 0;
    // A replay that ran to its end: the capture's lines with a "$" that the driver
    // did not frame as sentences (line ends it does not read, a last line without
    // one). Nothing for a live source or an interrupted replay.
    std::optional<std::size_t> unframedLines;
    // A replay that Ctrl-C (or SIGTERM) cut short.
    bool interrupted = false;
    // Nothing where the run watches no trace of the driver (the Windows build).
    std::optional<SentenceCounts> sentences;
    // The receiver's text was turned into the modem's (--emulate-modem).
    bool emulatedModem = false;
    // A replay whose capture holds NMEA lines among binary: the bytes of the lines
    // that were no text, left out. Nothing when none were.
    std::optional<std::uint64_t> skippedBytes;
};

}  // namespace sim
