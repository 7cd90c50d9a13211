#include "sinks/Gpx.h"

#include "run/Failure.h"
#include "run/Text.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

namespace sim {
namespace {

constexpr const char* extensionNamespace = "urn:torven-location:gpx:1";

std::optional<Value> field(const DataFields& fields, const PROPERTYKEY& key) {
    for (std::size_t i = 0; i < dataFieldCount; ++i) {
        if (dataFieldNames[i].key == &key) {
            if (std::holds_alternative<std::monostate>(fields[i])) {
                return std::nullopt;
            }
            return fields[i];
        }
    }
    return std::nullopt;
}

// A finite number of either width, as the shortest decimal of its own width.
std::optional<std::string> number(const std::optional<Value>& value) {
    if (!value) {
        return std::nullopt;
    }
    if (const auto* single = std::get_if<float>(&*value); single && std::isfinite(*single)) {
        return shortestDecimal(*single);
    }
    if (const auto* wide = std::get_if<double>(&*value); wide && std::isfinite(*wide)) {
        return shortestDecimal(*wide);
    }
    if (const auto* integer = std::get_if<std::int64_t>(&*value)) {
        return std::to_string(*integer);
    }
    return std::nullopt;
}

std::optional<double> degrees(const std::optional<Value>& value, double limit) {
    const auto* wide = value ? std::get_if<double>(&*value) : nullptr;
    if (wide == nullptr || !std::isfinite(*wide) || std::fabs(*wide) > limit) {
        return std::nullopt;
    }
    return *wide;
}

const char* fixName(const std::optional<Value>& fixType) {
    const auto* mode = fixType ? std::get_if<std::int64_t>(&*fixType) : nullptr;
    switch (mode != nullptr ? *mode : 0) {
    case 1:
        return "none";
    case 2:
        return "2d";
    case 3:
        return "3d";
    default:
        return nullptr;
    }
}

}  // namespace

GpxTrack::GpxTrack(const std::string& named) : path(named), file("GPX file", named, true) {
    put(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<gpx version=\"1.1\" creator=\"torven-sim ") +
        TORVEN_SIM_VERSION +
        "\"\n"
        "     xmlns=\"http://www.topografix.com/GPX/1/1\"\n"
        "     xmlns:torven=\"" +
        extensionNamespace +
        "\">\n"
        "  <trk>\n"
        "    <name>torven-sim</name>\n"
        "    <trkseg>\n");
}

void GpxTrack::close() {
    if (closed) {
        return;
    }
    closed = true;
    put("    </trkseg>\n  </trk>\n</gpx>\n");
    if (error.load() != 0) {
        file.discard();
        throw Failure("cannot write GPX file " + path + ": " + std::strerror(error.load()));
    }
    file.commit();
}

void GpxTrack::put(const std::string& text) {
    if (error.load() != 0) {
        return;
    }
    errno = 0;
    // Flushed as it goes where a reader may be waiting for it.
    if (std::fputs(text.c_str(), file.stream()) == EOF ||
        (file.inPlace() && std::fflush(file.stream()) != 0)) {
        error.store(errno != 0 ? errno : EIO);
    }
}

// The elements in the order the schema's wptType lists them.
void GpxTrack::data(const DataFields& fields) {
    const std::optional<double> latitude =
        degrees(field(fields, SENSOR_DATA_TYPE_LATITUDE_DEGREES), 90);
    const std::optional<double> longitude =
        degrees(field(fields, SENSOR_DATA_TYPE_LONGITUDE_DEGREES), 180);
    // The schema's longitude runs from -180 up to, not including, 180.
    if (!latitude || !longitude || *longitude >= 180) {
        return;
    }
    std::string text = "      <trkpt lat=\"" + shortestDecimal(*latitude) + "\" lon=\"" +
                       shortestDecimal(*longitude) + "\">\n";
    const auto element = [&text](const char* name, const std::optional<std::string>& content) {
        if (content) {
            text += std::string("        <") + name + ">" + *content + "</" + name + ">\n";
        }
    };
    element("ele", number(field(fields, SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS)));
    const std::optional<Value> time = field(fields, SENSOR_DATA_TYPE_TIMESTAMP);
    // FILETIME counts from 2^63 on are no time.
    if (const auto* stamp = time ? std::get_if<Timestamp>(&*time) : nullptr;
        stamp != nullptr && stamp->ticks < (std::uint64_t{1} << 63)) {
        element("time", isoTime(stamp->ticks));
    }
    if (const std::optional<double> separation = geoidSeparation(fields)) {
        element("geoidheight", shortestDecimal(*separation));
    }
    if (const char* fix = fixName(field(fields, SENSOR_DATA_TYPE_FIX_TYPE))) {
        element("fix", std::string(fix));
    }
    const std::optional<Value> satellites = field(fields, SENSOR_DATA_TYPE_SATELLITES_USED_COUNT);
    if (const auto* count = satellites ? std::get_if<std::int64_t>(&*satellites) : nullptr;
        count != nullptr && *count >= 0) {
        element("sat", std::to_string(*count));
    }
    element("hdop", number(field(fields, SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION)));
    element("vdop", number(field(fields, SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION)));
    element("pdop", number(field(fields, SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION)));
    if (const auto radius = number(field(fields, SENSOR_DATA_TYPE_ERROR_RADIUS_METERS))) {
        text += "        <extensions>\n          <torven:error_radius_meters>" + *radius +
                "</torven:error_radius_meters>\n        </extensions>\n";
    }
    text += "      </trkpt>\n";
    if (segmentEnded) {
        text = "    </trkseg>\n    <trkseg>\n" + text;
        segmentEnded = false;
    }
    segmentHasPoints = true;
    put(text);
}

void GpxTrack::state(SensorState state) {
    if (state != SENSOR_STATE_READY && segmentHasPoints) {
        segmentEnded = true;
    }
}

}  // namespace sim
