#include "sinks/SvgDrive.h"

#include "run/Failure.h"
#include "run/Text.h"
#include "sinks/MapProjection.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

namespace sim {
namespace {

// The picture's frame, in pixels.
constexpr double width = 900;
constexpr double margin = 40;
constexpr double mapHeight = 560;
constexpr double stripTop = mapHeight + 50;
constexpr double stripHeight = 160;
constexpr double height = stripTop + stripHeight + 50;

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::optional<double> numberOf(const Value& value) {
    if (const double* held = std::get_if<double>(&value)) {
        return std::isfinite(*held) ? std::optional<double>(*held) : std::nullopt;
    }
    if (const float* held = std::get_if<float>(&value)) {
        return std::isfinite(*held) ? std::optional<double>(*held) : std::nullopt;
    }
    if (const std::int64_t* held = std::get_if<std::int64_t>(&value)) {
        return static_cast<double>(*held);
    }
    return std::nullopt;
}

// 1, 2 or 5 times a power of ten, the longest not beyond most.
double roundLength(double most) {
    const double power = std::pow(10.0, std::floor(std::log10(most)));
    for (const double step : {5.0, 2.0, 1.0}) {
        if (step * power <= most) {
            return step * power;
        }
    }
    return power;
}

std::string lengthText(double metres) {
    return metres >= 1000 ? shortest(metres / 1000) + " km" : shortest(metres) + " m";
}

}  // namespace

SvgDrive::SvgDrive(const std::string& to) : path(to), file("SVG file", to, false) {
    kept.reserve(mostDrawn);
}

void SvgDrive::data(const DataFields& fields) {
    const std::optional<double> latitude = numberOf(fieldOf(fields, SENSOR_DATA_TYPE_LATITUDE_DEGREES));
    const std::optional<double> longitude =
        numberOf(fieldOf(fields, SENSOR_DATA_TYPE_LONGITUDE_DEGREES));
    if (!latitude || !longitude) {
        return;
    }
    Fix fix{0, *latitude, *longitude,
            numberOf(fieldOf(fields, SENSOR_DATA_TYPE_ERROR_RADIUS_METERS)),
            numberOf(fieldOf(fields, SENSOR_DATA_TYPE_SATELLITES_USED_COUNT))};
    if (const Timestamp* time = std::get_if<Timestamp>(&fieldOf(fields, SENSOR_DATA_TYPE_TIMESTAMP))) {
        if (!firstTicks) {
            firstTicks = time->ticks;
        }
        fix.seconds = (static_cast<double>(time->ticks) - static_cast<double>(*firstTicks)) / 1e7;
    } else if (!kept.empty()) {
        fix.seconds = kept.back().fix.seconds + 1;
    }
    if (kept.size() >= mostDrawn) {
        thin();
    }
    kept.push_back(Kept{fix, false});
    ++reported;
}

void SvgDrive::thin() {
    std::size_t to = 0;
    for (std::size_t from = 0; from < kept.size(); ++from) {
        if (from % 2 == 0 || from + 1 == kept.size()) {
            kept[to++] = kept[from];
        } else if (kept[from].gapAfter) {
            kept[to - 1].gapAfter = true;
        }
    }
    kept.resize(to);
}

void SvgDrive::state(SensorState state) {
    if (state == SENSOR_STATE_INITIALIZING && !kept.empty()) {
        kept.back().gapAfter = true;
    }
}

void SvgDrive::close() {
    if (closed) {
        return;
    }
    closed = true;
    std::vector<Fix> fixes;
    std::vector<Gap> gaps;
    fixes.reserve(kept.size());
    for (const Kept& each : kept) {
        if (each.gapAfter) {
            gaps.push_back(Gap{fixes.size(), fixes.size() + 1 == kept.size()});
        }
        fixes.push_back(each.fix);
    }
    const std::string text = draw(fixes, gaps, reported);
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size()) {
        const int failure = errno != 0 ? errno : EIO;
        file.discard();
        throw Failure("cannot write SVG file " + path + ": " + std::strerror(failure));
    }
    file.commit();
}

namespace {

// The map's frame: the projection scaled into the map's part of the picture.
class MapFrame {
public:
    explicit MapFrame(const std::vector<SvgDrive::Fix>& fixes)
        : projection(places(fixes)),
          scale(std::min((width - 2 * margin) / projection.spanEast(),
                         (mapHeight - 2 * margin) / projection.spanNorth())) {}

    double x(const SvgDrive::Fix& fix) const {
        return width / 2 + projection.east({fix.latitude, fix.longitude}) * scale;
    }
    double y(const SvgDrive::Fix& fix) const {
        return mapHeight / 2 - projection.north({fix.latitude, fix.longitude}) * scale;
    }
    double pixels(double metres) const { return metres * scale; }
    const MapProjection& map() const { return projection; }

private:
    static std::vector<MapProjection::Place> places(const std::vector<SvgDrive::Fix>& fixes) {
        std::vector<MapProjection::Place> made;
        made.reserve(fixes.size());
        for (const SvgDrive::Fix& fix : fixes) {
            made.push_back({fix.latitude, fix.longitude});
        }
        return made;
    }

    const MapProjection projection;
    const double scale;  // pixels per metre
};

std::vector<bool> gapsAfter(std::size_t fixes, const std::vector<SvgDrive::Gap>& gaps) {
    std::vector<bool> after(fixes, false);
    for (const SvgDrive::Gap& gap : gaps) {
        after[gap.after] = true;
    }
    return after;
}

// The error radii, then the track over them, then the stretches without a fix, and
// where the drive began and ended.
std::string drawTrack(const std::vector<SvgDrive::Fix>& fixes,
                      const std::vector<SvgDrive::Gap>& gaps, const MapFrame& frame) {
    const auto x = [&frame](const SvgDrive::Fix& fix) { return frame.x(fix); };
    const auto y = [&frame](const SvgDrive::Fix& fix) { return frame.y(fix); };
    std::string svg =
        "<g fill=\"#3070c0\" fill-opacity=\"0.08\" stroke=\"#3070c0\" stroke-opacity=\"0.25\">\n";
    for (const SvgDrive::Fix& fix : fixes) {
        if (fix.errorRadius && *fix.errorRadius > 0) {
            svg += "<circle cx=\"" + number(x(fix)) + "\" cy=\"" + number(y(fix)) + "\" r=\"" +
                   number(std::max(frame.pixels(*fix.errorRadius), 0.5)) + "\"/>\n";
        }
    }
    svg += "</g>\n";
    const std::vector<bool> gapAfter = gapsAfter(fixes.size(), gaps);
    svg += "<path id=\"track\" fill=\"none\" stroke=\"#103060\" stroke-width=\"2\" d=\"";
    for (std::size_t i = 0; i < fixes.size(); ++i) {
        svg += (i == 0 || gapAfter[i - 1] ? "M" : "L") + number(x(fixes[i])) + " " +
               number(y(fixes[i])) + " ";
    }
    svg += "\"/>\n";
    for (const SvgDrive::Gap& gap : gaps) {
        const SvgDrive::Fix& before = fixes[gap.after];
        if (gap.open || gap.after + 1 >= fixes.size()) {
            svg += "<circle cx=\"" + number(x(before)) + "\" cy=\"" + number(y(before)) +
                   "\" r=\"6\" fill=\"none\" stroke=\"#d02020\" stroke-width=\"2\"/>\n";
            continue;
        }
        const SvgDrive::Fix& after = fixes[gap.after + 1];
        svg += "<line class=\"initializing\" x1=\"" + number(x(before)) + "\" y1=\"" +
               number(y(before)) + "\" x2=\"" + number(x(after)) + "\" y2=\"" + number(y(after)) +
               "\" stroke=\"#d02020\" stroke-width=\"3\" stroke-dasharray=\"8 5\"/>\n";
    }
    svg += "<circle cx=\"" + number(x(fixes.front())) + "\" cy=\"" + number(y(fixes.front())) +
           "\" r=\"5\" fill=\"#20a040\"/>\n<circle cx=\"" + number(x(fixes.back())) + "\" cy=\"" +
           number(y(fixes.back())) + "\" r=\"5\" fill=\"#103060\"/>\n";
    return svg;
}

// The scale bar and the legend.
std::string drawLegend(std::size_t shown, const MapFrame& frame) {
    const double mapWidth = width - 2 * margin;
    const double bar = roundLength(mapWidth / 4 / frame.pixels(1));
    const double barEnd = margin + frame.pixels(bar);
    const double barY = mapHeight - 16;
    std::string svg =
        "<g stroke=\"black\" stroke-width=\"2\"><line x1=\"" + number(margin) + "\" y1=\"" +
        number(barY) + "\" x2=\"" + number(barEnd) + "\" y2=\"" + number(barY) +
        "\"/><line x1=\"" + number(margin) + "\" y1=\"" + number(barY - 5) + "\" x2=\"" +
        number(margin) + "\" y2=\"" + number(barY + 5) + "\"/><line x1=\"" + number(barEnd) +
        "\" y1=\"" + number(barY - 5) + "\" x2=\"" + number(barEnd) + "\" y2=\"" +
        number(barY + 5) + "\"/></g>\n";
    svg += "<text x=\"" + number(margin) + "\" y=\"" + number(barY - 8) + "\">" +
           lengthText(bar) + "</text>\n";
    svg += "<text x=\"" + number(margin) + "\" y=\"20\">" + std::to_string(shown) +
           " fixes around " + shortest(std::round(frame.map().middleLatitude() * 1e5) / 1e5) +
           ", " + shortest(std::round(frame.map().middleLongitude() * 1e5) / 1e5) +
           "; circles: error radius; dashed red: no fix (INITIALIZING); north up</text>\n";
    return svg;
}

// The time strip: the error radius and the satellites used, from the earliest fix
// to the latest, whatever order their dates came in.
std::string drawTimeStrip(const std::vector<SvgDrive::Fix>& fixes,
                          const std::vector<SvgDrive::Gap>& gaps) {
    double first = fixes[0].seconds;
    double last = first;
    double mostError = 1;
    double mostSatellites = 1;
    for (const SvgDrive::Fix& fix : fixes) {
        first = std::min(first, fix.seconds);
        last = std::max(last, fix.seconds);
        mostError = std::max(mostError, fix.errorRadius.value_or(0));
        mostSatellites = std::max(mostSatellites, fix.satellites.value_or(0));
    }
    const double stripWidth = width - 2 * margin;
    const double span = std::max(last - first, 1.0);
    const auto tx = [&](double seconds) { return margin + (seconds - first) / span * stripWidth; };
    const auto ey = [&](double value) { return stripTop + stripHeight - value / mostError * stripHeight; };
    const auto sy = [&](double value) {
        return stripTop + stripHeight - value / mostSatellites * stripHeight;
    };
    std::string svg = "<rect x=\"" + number(margin) + "\" y=\"" + number(stripTop) +
                      "\" width=\"" + number(stripWidth) + "\" height=\"" + number(stripHeight) +
                      "\" fill=\"none\" stroke=\"#808080\"/>\n";
    for (const SvgDrive::Gap& gap : gaps) {
        const double from = fixes[gap.after].seconds;
        const double to = gap.open || gap.after + 1 >= fixes.size() ? last
                                                                     : fixes[gap.after + 1].seconds;
        svg += "<rect x=\"" + number(tx(std::min(from, to))) + "\" y=\"" + number(stripTop) +
               "\" width=\"" + number(std::max(std::fabs(tx(to) - tx(from)), 1.0)) +
               "\" height=\"" + number(stripHeight) +
               "\" fill=\"#d02020\" fill-opacity=\"0.15\"/>\n";
    }
    const std::vector<bool> gapAfter = gapsAfter(fixes.size(), gaps);
    const auto series = [&](auto value, auto yOf, const char* colour) {
        std::string line = "<path fill=\"none\" stroke=\"" + std::string(colour) +
                           "\" stroke-width=\"1.5\" d=\"";
        bool drawing = false;
        for (std::size_t i = 0; i < fixes.size(); ++i) {
            const std::optional<double> held = value(fixes[i]);
            if (!held) {
                drawing = false;
                continue;
            }
            line += (drawing && !(i > 0 && gapAfter[i - 1]) ? "L" : "M") +
                    number(tx(fixes[i].seconds)) + " " + number(yOf(*held)) + " ";
            drawing = true;
        }
        return line + "\"/>\n";
    };
    svg += series([](const SvgDrive::Fix& fix) { return fix.errorRadius; }, ey, "#3070c0");
    svg += series([](const SvgDrive::Fix& fix) { return fix.satellites; }, sy, "#20a040");
    svg += "<text x=\"" + number(margin) + "\" y=\"" + number(stripTop - 6) +
           "\" fill=\"#3070c0\">error radius, 0 to " + shortest(mostError) +
           " m</text>\n<text x=\"" + number(width - margin) + "\" y=\"" + number(stripTop - 6) +
           "\" text-anchor=\"end\" fill=\"#20a040\">satellites used, 0 to " +
           shortest(mostSatellites) + "</text>\n<text x=\"" + number(margin) + "\" y=\"" +
           number(stripTop + stripHeight + 18) + "\">" + shortest(std::round(first)) +
           " s</text>\n<text x=\"" +
           number(width - margin) + "\" y=\"" + number(stripTop + stripHeight + 18) +
           "\" text-anchor=\"end\">" + shortest(std::round(last)) + " s</text>\n";
    return svg;
}

}  // namespace

std::string SvgDrive::draw(const std::vector<Fix>& fixes, const std::vector<Gap>& gaps,
                           std::size_t reported) {
    std::string svg =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
        number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
        "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        "<title>torven-sim: the reported fixes</title>\n"
        "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    if (fixes.empty()) {
        return svg + "<text x=\"" + number(width / 2) + "\" y=\"" + number(mapHeight / 2) +
               "\" text-anchor=\"middle\">no fix was reported</text>\n</svg>\n";
    }
    const MapFrame frame(fixes);
    svg += drawTrack(fixes, gaps, frame);
    svg += drawLegend(std::max(reported, fixes.size()), frame);
    svg += drawTimeStrip(fixes, gaps);
    return svg + "</svg>\n";
}

}  // namespace sim
