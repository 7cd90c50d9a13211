#include "sinks/SvgDrive.h"

#include "run/Failure.h"
#include "run/Text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

namespace sim {
namespace {

constexpr double earthRadius = 6371008.8;  // metres, the mean radius
constexpr double degree = 3.14159265358979323846 / 180;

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
    // East and north in metres from the middle of the track. Longitudes are taken
    // from the first fix's, so that a drive across the antimeridian is one stretch.
    const double reference = fixes[0].longitude;
    const auto fromReference = [reference](double longitude) {
        return std::remainder(longitude - reference, 360.0);
    };
    double south = fixes[0].latitude, north = south, west = 0, east = 0;
    for (const Fix& fix : fixes) {
        south = std::min(south, fix.latitude);
        north = std::max(north, fix.latitude);
        west = std::min(west, fromReference(fix.longitude));
        east = std::max(east, fromReference(fix.longitude));
    }
    const double middleLatitude = (south + north) / 2;
    const double middleOffset = (west + east) / 2;
    double middleLongitude = std::remainder(reference + middleOffset, 360.0);
    middleLongitude = middleLongitude == 180 ? -180 : middleLongitude;
    const double across = std::cos(middleLatitude * degree);
    const auto eastOf = [&](const Fix& fix) {
        return (fromReference(fix.longitude) - middleOffset) * degree * earthRadius * across;
    };
    const auto northOf = [&](const Fix& fix) {
        return (fix.latitude - middleLatitude) * degree * earthRadius;
    };
    const double spanEast = std::max((east - west) * degree * earthRadius * across, 1.0);
    const double spanNorth = std::max((north - south) * degree * earthRadius, 1.0);
    const double mapWidth = width - 2 * margin;
    const double mapInner = mapHeight - 2 * margin;
    const double scale = std::min(mapWidth / spanEast, mapInner / spanNorth);  // px per metre
    const auto x = [&](const Fix& fix) { return width / 2 + eastOf(fix) * scale; };
    const auto y = [&](const Fix& fix) { return mapHeight / 2 - northOf(fix) * scale; };

    // The error radii, then the track over them, then the stretches without a fix.
    svg += "<g fill=\"#3070c0\" fill-opacity=\"0.08\" stroke=\"#3070c0\" stroke-opacity=\"0.25\">\n";
    for (const Fix& fix : fixes) {
        if (fix.errorRadius && *fix.errorRadius > 0) {
            svg += "<circle cx=\"" + number(x(fix)) + "\" cy=\"" + number(y(fix)) + "\" r=\"" +
                   number(std::max(*fix.errorRadius * scale, 0.5)) + "\"/>\n";
        }
    }
    svg += "</g>\n";
    std::vector<bool> gapAfter(fixes.size(), false);
    for (const Gap& gap : gaps) {
        gapAfter[gap.after] = true;
    }
    svg += "<path id=\"track\" fill=\"none\" stroke=\"#103060\" stroke-width=\"2\" d=\"";
    for (std::size_t i = 0; i < fixes.size(); ++i) {
        svg += (i == 0 || gapAfter[i - 1] ? "M" : "L") + number(x(fixes[i])) + " " +
               number(y(fixes[i])) + " ";
    }
    svg += "\"/>\n";
    for (const Gap& gap : gaps) {
        const Fix& before = fixes[gap.after];
        if (gap.open || gap.after + 1 >= fixes.size()) {
            svg += "<circle cx=\"" + number(x(before)) + "\" cy=\"" + number(y(before)) +
                   "\" r=\"6\" fill=\"none\" stroke=\"#d02020\" stroke-width=\"2\"/>\n";
            continue;
        }
        const Fix& after = fixes[gap.after + 1];
        svg += "<line class=\"initializing\" x1=\"" + number(x(before)) + "\" y1=\"" +
               number(y(before)) + "\" x2=\"" + number(x(after)) + "\" y2=\"" + number(y(after)) +
               "\" stroke=\"#d02020\" stroke-width=\"3\" stroke-dasharray=\"8 5\"/>\n";
    }
    svg += "<circle cx=\"" + number(x(fixes.front())) + "\" cy=\"" + number(y(fixes.front())) +
           "\" r=\"5\" fill=\"#20a040\"/>\n<circle cx=\"" + number(x(fixes.back())) + "\" cy=\"" +
           number(y(fixes.back())) + "\" r=\"5\" fill=\"#103060\"/>\n";
    // The scale bar and the legend.
    const double bar = roundLength(mapWidth / 4 / scale);
    const double barY = mapHeight - 16;
    svg += "<g stroke=\"black\" stroke-width=\"2\"><line x1=\"" + number(margin) + "\" y1=\"" +
           number(barY) + "\" x2=\"" + number(margin + bar * scale) + "\" y2=\"" + number(barY) +
           "\"/><line x1=\"" + number(margin) + "\" y1=\"" + number(barY - 5) + "\" x2=\"" +
           number(margin) + "\" y2=\"" + number(barY + 5) + "\"/><line x1=\"" +
           number(margin + bar * scale) + "\" y1=\"" + number(barY - 5) + "\" x2=\"" +
           number(margin + bar * scale) + "\" y2=\"" + number(barY + 5) + "\"/></g>\n";
    svg += "<text x=\"" + number(margin) + "\" y=\"" + number(barY - 8) + "\">" +
           lengthText(bar) + "</text>\n";
    svg += "<text x=\"" + number(margin) + "\" y=\"20\">" +
           std::to_string(std::max(reported, fixes.size())) +
           " fixes around " + shortest(std::round(middleLatitude * 1e5) / 1e5) + ", " +
           shortest(std::round(middleLongitude * 1e5) / 1e5) +
           "; circles: error radius; dashed red: no fix (INITIALIZING); north up</text>\n";

    // The time strip: the error radius and the satellites used, from the earliest
    // fix to the latest, whatever order their dates came in.
    double first = fixes[0].seconds;
    double last = first;
    double mostError = 1;
    double mostSatellites = 1;
    for (const Fix& fix : fixes) {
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
    svg += "<rect x=\"" + number(margin) + "\" y=\"" + number(stripTop) + "\" width=\"" +
           number(stripWidth) + "\" height=\"" + number(stripHeight) +
           "\" fill=\"none\" stroke=\"#808080\"/>\n";
    for (const Gap& gap : gaps) {
        const double from = fixes[gap.after].seconds;
        const double to = gap.open || gap.after + 1 >= fixes.size() ? last
                                                                     : fixes[gap.after + 1].seconds;
        svg += "<rect x=\"" + number(tx(std::min(from, to))) + "\" y=\"" + number(stripTop) +
               "\" width=\"" + number(std::max(std::fabs(tx(to) - tx(from)), 1.0)) +
               "\" height=\"" + number(stripHeight) +
               "\" fill=\"#d02020\" fill-opacity=\"0.15\"/>\n";
    }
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
    svg += series([](const Fix& fix) { return fix.errorRadius; }, ey, "#3070c0");
    svg += series([](const Fix& fix) { return fix.satellites; }, sy, "#20a040");
    svg += "<text x=\"" + number(margin) + "\" y=\"" + number(stripTop - 6) +
           "\" fill=\"#3070c0\">error radius, 0 to " + shortest(mostError) +
           " m</text>\n<text x=\"" + number(width - margin) + "\" y=\"" + number(stripTop - 6) +
           "\" text-anchor=\"end\" fill=\"#20a040\">satellites used, 0 to " +
           shortest(mostSatellites) + "</text>\n<text x=\"" + number(margin) + "\" y=\"" +
           number(stripTop + stripHeight + 18) + "\">" + shortest(std::round(first)) +
           " s</text>\n<text x=\"" +
           number(width - margin) + "\" y=\"" + number(stripTop + stripHeight + 18) +
           "\" text-anchor=\"end\">" + shortest(std::round(last)) + " s</text>\n";
    return svg + "</svg>\n";
}

}  // namespace sim
