// The gpsd JSON protocol's records as this host writes them (protocol 3): one JSON
// object each, without its line end, the attributes in a fixed order and an
// attribute left out, never null, where the sensor holds no value.
#pragma once

#include "sinks/Records.h"
#include "sinks/gpsd/GpsdRequests.h"

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

inline constexpr int gpsdProtocolMajor = 3;
// The minor revision of the protocol documentation this host follows.
inline constexpr int gpsdProtocolMinor = 14;
// The longest record a client must take, with its line end; a SKY is cut to it.
inline constexpr std::size_t gpsdLongestRecord = 1536;

// The longest device name, in bytes, that gpsd's own clients take: libgps drops a
// record whose device is longer, whole.
inline constexpr std::size_t gpsdLongestDevice = 128;

// The name gpsd clients are given for a device at this path: the path itself when it
// fits, or else its start and its end around a digest of the whole, so that it
// stays recognisable and two paths never share a name. Always valid UTF-8.
std::string gpsdDeviceName(const std::string& path);

// The one device this host reports: where its NMEA text comes from.
struct GpsdDevice {
    std::string path;             // a capture file, /dev/ttyUSB2, tcp://host:10110
    std::optional<unsigned> bps;  // a serial port's speed
};

// gpsd's mode from the sensor's fix type: 1 no fix, 2 and 3 as they are, 0 for no
// fix type or any other.
int gpsdMode(const DataFields& fields);

// The time, position, velocity of one data report, with this mode.
std::string gpsdTpv(const std::string& device, const DataFields& fields, int mode);
// A device that has reported nothing yet: its mode is 0.
std::string gpsdEmptyTpv(const std::string& device);
// The dilutions and the satellites used of one data report.
std::string gpsdSky(const std::string& device, const DataFields& fields);
std::string gpsdEmptySky(const std::string& device);

std::string gpsdVersion();
// activated: ISO 8601, when the host began serving; seenData: whether the device
// has reported a fix yet.
std::string gpsdDevices(const GpsdDevice& device, const std::string& activated, bool seenData);
std::string gpsdWatch(const GpsdWatchPolicy& policy);
// tpv and sky: records made above.
std::string gpsdPoll(const std::string& time, const std::string& tpv, const std::string& sky);
std::string gpsdError(const std::string& message);

// The platform's time now, as ISO 8601 UTC with milliseconds.
std::string gpsdNow();

}  // namespace sim
