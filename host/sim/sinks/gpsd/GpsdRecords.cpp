#include "sinks/gpsd/GpsdRecords.h"

#include "run/Text.h"

#include <platform/Kernel.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace sim {
namespace {

constexpr double metresPerSecondPerKnot = 1852.0 / 3600.0;

// One object, its attributes added in order.
class Object {
public:
    explicit Object(const char* recordClass) : text("{\"class\":" + jsonQuoted(recordClass)) {}

    Object& add(const char* name, const std::string& valueText) {
        text += ",\"";
        text += name;
        text += "\":";
        text += valueText;
        return *this;
    }
    // Left out without a value.
    Object& addIf(const char* name, const std::optional<std::string>& valueText) {
        return valueText ? add(name, *valueText) : *this;
    }
    Object& addString(const char* name, const std::string& value) {
        return add(name, jsonQuoted(value));
    }
    Object& addFlag(const char* name, bool value) { return add(name, value ? "true" : "false"); }

    // The text so far, closed.
    std::string closed() const { return text + "}"; }
    std::size_t size() const { return text.size(); }

private:
    std::string text;
};

// A finite number of whichever width the sensor holds, as its shortest text.
std::optional<std::string> number(const Value& value) {
    if (const auto* single = std::get_if<float>(&value)) {
        return std::isfinite(*single) ? std::optional(shortest(*single)) : std::nullopt;
    }
    if (const auto* wide = std::get_if<double>(&value)) {
        return std::isfinite(*wide) ? std::optional(shortest(*wide)) : std::nullopt;
    }
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return std::to_string(*integer);
    }
    return std::nullopt;
}

std::optional<std::string> field(const DataFields& fields, const PROPERTYKEY& key) {
    return number(fieldOf(fields, key));
}

std::optional<std::string> timeOf(const DataFields& fields) {
    const auto* stamp = std::get_if<Timestamp>(&fieldOf(fields, SENSOR_DATA_TYPE_TIMESTAMP));
    // FILETIME counts from 2^63 on are no time.
    if (stamp == nullptr || stamp->ticks >= (std::uint64_t{1} << 63)) {
        return std::nullopt;
    }
    return jsonQuoted(isoTime(stamp->ticks));
}

// Metres per second to the millimetre, from the knots the sensor holds.
std::optional<std::string> speedOf(const DataFields& fields) {
    const auto* knots = std::get_if<float>(&fieldOf(fields, SENSOR_DATA_TYPE_SPEED_KNOTS));
    if (knots == nullptr || !std::isfinite(*knots)) {
        return std::nullopt;
    }
    return shortest(std::round(static_cast<double>(*knots) * metresPerSecondPerKnot * 1000) / 1000);
}

// The magnetic variation, east positive: the sensor holds no variation of its own,
// but a magnetic heading is the true one less the variation the receiver applied.
// To the millidegree, below the headings' single-precision noise.
std::optional<std::string> variationOf(const DataFields& fields) {
    const auto* course = std::get_if<float>(&fieldOf(fields, SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES));
    const auto* magnetic =
        std::get_if<float>(&fieldOf(fields, SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES));
    if (course == nullptr || magnetic == nullptr || !std::isfinite(*course) ||
        !std::isfinite(*magnetic)) {
        return std::nullopt;
    }
    const double east =
        std::remainder(static_cast<double>(*course) - static_cast<double>(*magnetic), 360.0);
    return shortest(std::round(east * 1000) / 1000 + 0.0);  // no -0
}

// Back to the start of the UTF-8 sequence that holds the byte at `at`.
std::size_t sequenceStart(const std::string& text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
        --at;
    }
    return at;
}

// The height above the ellipsoid to the millimetre, like the geoid separation made
// from it: the sensor holds a sum, whose binary noise lies far below.
std::optional<std::string> aboveEllipsoidOf(const DataFields& fields) {
    const auto* height =
        std::get_if<double>(&fieldOf(fields, SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS));
    if (height == nullptr || !std::isfinite(*height)) {
        return std::nullopt;
    }
    const double rounded = std::round(*height * 1000) / 1000 + 0.0;  // no -0
    return shortest(std::isfinite(rounded) ? rounded : *height);
}

std::optional<std::string> geoidSeparationOf(const DataFields& fields) {
    const std::optional<double> separation = geoidSeparation(fields);
    return separation ? std::optional(shortest(*separation)) : std::nullopt;
}

}  // namespace

std::string gpsdDeviceName(const std::string& path) {
    // What a client reads back: bytes that are not UTF-8 become U+FFFD.
    const std::string text = nlohmann::json::parse(jsonQuoted(path)).get<std::string>();
    if (text.size() <= gpsdLongestDevice) {
        return text;
    }
    std::uint64_t digest = 14695981039346656037ull;  // FNV-1a
    for (const char byte : text) {
        digest = (digest ^ static_cast<unsigned char>(byte)) * 1099511628211ull;
    }
    char middle[20];
    std::snprintf(middle, sizeof middle, "~%016llx~", static_cast<unsigned long long>(digest));
    // The end holds the file name, most often; the start says where it lies.
    constexpr std::size_t endLength = 48;
    const std::size_t endAt = sequenceStart(text, text.size() - endLength);
    const std::size_t startLength =
        sequenceStart(text, gpsdLongestDevice - (sizeof middle - 2) - (text.size() - endAt));
    return text.substr(0, startLength) + middle + text.substr(endAt);
}

int gpsdMode(const DataFields& fields) {
    const auto* fixType = std::get_if<std::int64_t>(&fieldOf(fields, SENSOR_DATA_TYPE_FIX_TYPE));
    return fixType != nullptr && *fixType >= 1 && *fixType <= 3 ? static_cast<int>(*fixType) : 0;
}

std::string gpsdTpv(const std::string& device, const DataFields& fields, int mode) {
    return Object("TPV")
        .addString("device", device)
        .add("mode", std::to_string(mode))
        .addIf("time", timeOf(fields))
        .addIf("lat", field(fields, SENSOR_DATA_TYPE_LATITUDE_DEGREES))
        .addIf("lon", field(fields, SENSOR_DATA_TYPE_LONGITUDE_DEGREES))
        .addIf("altHAE", aboveEllipsoidOf(fields))
        .addIf("altMSL", field(fields, SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS))
        .addIf("geoidSep", geoidSeparationOf(fields))
        .addIf("eph", field(fields, SENSOR_DATA_TYPE_ERROR_RADIUS_METERS))
        .addIf("track", field(fields, SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES))
        .addIf("magtrack", field(fields, SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES))
        .addIf("magvar", variationOf(fields))
        .addIf("speed", speedOf(fields))
        .closed();
}

std::string gpsdEmptyTpv(const std::string& device) {
    return Object("TPV").addString("device", device).add("mode", "0").closed();
}

std::string gpsdSky(const std::string& device, const DataFields& fields) {
    const auto* prns = std::get_if<std::vector<std::int64_t>>(
        &fieldOf(fields, SENSOR_DATA_TYPE_SATELLITES_USED_PRNS));
    const std::vector<std::int64_t> used = prns != nullptr ? *prns : std::vector<std::int64_t>();
    Object sky("SKY");
    sky.addString("device", device)
        .addIf("time", timeOf(fields))
        .addIf("hdop", field(fields, SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION))
        .addIf("vdop", field(fields, SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION))
        .addIf("pdop", field(fields, SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION))
        .add("nSat", std::to_string(used.size()))
        .addIf("uSat", field(fields, SENSOR_DATA_TYPE_SATELLITES_USED_COUNT));
    // Satellites past what fits in the longest record are left off; the list is
    // always last, so the record still closes.
    std::string list;
    for (const std::int64_t prn : used) {
        const std::string entry = "{\"PRN\":" + std::to_string(prn) + ",\"used\":true}";
        if (sky.size() + list.size() + entry.size() + 32 > gpsdLongestRecord) {
            break;
        }
        list += (list.empty() ? "" : ",") + entry;
    }
    return sky.add("satellites", "[" + list + "]").closed();
}

std::string gpsdEmptySky(const std::string& device) {
    return Object("SKY").addString("device", device).add("satellites", "[]").closed();
}

std::string gpsdVersion() {
    return Object("VERSION")
        .addString("release", TORVEN_SIM_VERSION)
        .addString("rev", std::string("torven-sim ") + TORVEN_SIM_VERSION)
        .add("proto_major", std::to_string(gpsdProtocolMajor))
        .add("proto_minor", std::to_string(gpsdProtocolMinor))
        .closed();
}

std::string gpsdDevices(const GpsdDevice& device, const std::string& activated, bool seenData) {
    Object entry("DEVICE");
    entry.addString("path", device.path).addString("driver", "TorvenLocation");
    entry.add("activated", jsonQuoted(activated));
    if (seenData) {
        entry.add("flags", "1");  // GPS data seen
    }
    entry.add("native", "0");
    if (device.bps) {
        entry.add("bps", std::to_string(*device.bps))
            .addString("parity", "N")
            .addString("stopbits", "1");
    }
    return Object("DEVICES").add("devices", "[" + entry.closed() + "]").closed();
}

std::string gpsdWatch(const GpsdWatchPolicy& policy) {
    Object watch("WATCH");
    watch.addFlag("enable", policy.enable)
        .addFlag("json", policy.json)
        .addFlag("nmea", policy.nmea)
        .add("raw", std::to_string(policy.raw))
        .addFlag("scaled", policy.scaled)
        .addFlag("timing", false)
        .addFlag("split24", policy.split24)
        .addFlag("pps", false);
    if (!policy.device.empty()) {
        watch.addString("device", policy.device);
    }
    return watch.closed();
}

std::string gpsdPoll(const std::string& time, const std::string& tpv, const std::string& sky) {
    return Object("POLL")
        .add("time", jsonQuoted(time))
        .add("active", "1")
        .add("tpv", "[" + tpv + "]")
        .add("sky", "[" + sky + "]")
        .closed();
}

std::string gpsdError(const std::string& message) {
    return Object("ERROR").addString("message", message).closed();
}

std::string gpsdNow() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return isoTime((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

}  // namespace sim
