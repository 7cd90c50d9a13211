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
constexpr double legendY = stripTop + stripHeight + 50;
constexpr double height = legendY + 16;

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
    const std::string text = draw(fixes, gaps, reported, firstTicks);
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
// The fixes and their error circles, whole, fill it one way or the other: a capture
// that stays in one place is drawn at the size of its circles.
class MapFrame {
public:
    explicit MapFrame(const std::vector<SvgDrive::Fix>& fixes) : projection(places(fixes)) {
        double west = 0;
        double east = 0;
        double south = 0;
        double north = 0;
        bool first = true;
        for (const SvgDrive::Fix& fix : fixes) {
            const double e = projection.east({fix.latitude, fix.longitude});
            const double n = projection.north({fix.latitude, fix.longitude});
            const double r = fix.errorRadius && *fix.errorRadius > 0 ? *fix.errorRadius : 0;
            west = first ? e - r : std::min(west, e - r);
            east = first ? e + r : std::max(east, e + r);
            south = first ? n - r : std::min(south, n - r);
            north = first ? n + r : std::max(north, n + r);
            first = false;
        }
        middleEast = (west + east) / 2;
        middleNorth = (south + north) / 2;
        scale = std::min((width - 2 * margin) / std::max(east - west, 1.0),
                         (mapHeight - 2 * margin) / std::max(north - south, 1.0));
    }

    double x(const SvgDrive::Fix& fix) const {
        return width / 2 + (projection.east({fix.latitude, fix.longitude}) - middleEast) * scale;
    }
    double y(const SvgDrive::Fix& fix) const {
        return mapHeight / 2 -
               (projection.north({fix.latitude, fix.longitude}) - middleNorth) * scale;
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
    double middleEast = 0;  // of the fixes and their circles, from the projection's middle
    double middleNorth = 0;
    double scale = 1;  // pixels per metre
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

// Clock times of a picture whose first fix has a time: seconds since it.
class Clock {
public:
    explicit Clock(std::optional<std::uint64_t> firstTicks) : first(firstTicks) {}

    bool known() const { return first.has_value(); }
    // "2026-12-22T12:30:03.000Z", or nothing before the platform's epoch or past its
    // last time.
    std::optional<std::string> iso(double seconds) const {
        if (!first) {
            return std::nullopt;
        }
        const double ticks = static_cast<double>(*first) + std::round(seconds) * 1e7;
        if (!(ticks >= 0 && ticks < 9.2e18)) {
            return std::nullopt;
        }
        return isoTime(static_cast<std::uint64_t>(ticks));
    }
    std::string time(double seconds) const {
        const std::optional<std::string> text = iso(seconds);
        return text ? text->substr(11, 8) : shortest(std::round(seconds)) + " s";
    }
    std::string dateAndTime(double seconds) const {
        const std::optional<std::string> text = iso(seconds);
        return text ? text->substr(0, 10) + " " + text->substr(11, 8) + " UTC"
                    : shortest(std::round(seconds)) + " s";
    }
    // Seconds since the epoch of the clock, so that marks fall on round clock times.
    double absolute(double seconds) const {
        return first ? std::floor(static_cast<double>(*first) / 1e7) + seconds : seconds;
    }

private:
    std::optional<std::uint64_t> first;
};

// The step between the time axis's marks: a round clock interval, eight at most.
double markStep(double span) {
    static const double steps[] = {1,   2,   5,    10,   15,   30,    60,    120,   300,
                                   600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
    for (const double step : steps) {
        if (span / step <= 8) {
            return step;
        }
    }
    double days = 1;
    while (span / (days * 86400) > 8) {
        days *= 2;
    }
    return days * 86400;
}

std::string lengthOf(double seconds) {
    const long long whole = std::llround(seconds);
    if (whole < 120) {
        return std::to_string(whole) + " s";
    }
    if (whole < 7200) {
        return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
    }
    return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min";
}

// The time strip: the error radius and the satellites used, from the earliest fix
// to the latest, whatever order their dates came in.
std::string drawTimeStrip(const std::vector<SvgDrive::Fix>& fixes,
                          const std::vector<SvgDrive::Gap>& gaps, const Clock& clock) {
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
    const double stripBottom = stripTop + stripHeight;
    const double span = std::max(last - first, 1.0);
    const auto tx = [&](double seconds) { return margin + (seconds - first) / span * stripWidth; };
    const auto ey = [&](double value) { return stripBottom - value / mostError * stripHeight; };
    const auto sy = [&](double value) { return stripBottom - value / mostSatellites * stripHeight; };
    std::string svg = "<clipPath id=\"strip-frame\"><rect x=\"" + number(margin) + "\" y=\"" +
                      number(stripTop) + "\" width=\"" + number(stripWidth) + "\" height=\"" +
                      number(stripHeight) + "\"/></clipPath>\n<rect x=\"" + number(margin) +
                      "\" y=\"" + number(stripTop) + "\" width=\"" + number(stripWidth) +
                      "\" height=\"" + number(stripHeight) +
                      "\" fill=\"none\" stroke=\"#808080\"/>\n<g clip-path=\"url(#strip-frame)\">\n";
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
    svg += "</g>\n";

    // The marks: round clock times below, the radius's metres left and the
    // satellites right, at nothing, half and the most.
    svg += "<g font-size=\"10\">\n";
    const double step = markStep(span);
    const double firstMark = std::ceil(clock.absolute(first) / step) * step;
    for (double mark = firstMark; mark <= clock.absolute(last) + 1e-6; mark += step) {
        const double seconds = mark - clock.absolute(0);
        const double at = tx(seconds);
        const std::string text = clock.known() ? clock.time(seconds).substr(0, step >= 60 ? 5 : 8)
                                               : shortest(std::round(seconds)) + " s";
        svg += "<line x1=\"" + number(at) + "\" y1=\"" + number(stripBottom) + "\" x2=\"" +
               number(at) + "\" y2=\"" + number(stripBottom + 5) +
               "\" stroke=\"#808080\"/><text x=\"" + number(at) + "\" y=\"" +
               number(stripBottom + 15) + "\" text-anchor=\"middle\">" + text + "</text>\n";
    }
    for (const double share : {0.0, 0.5, 1.0}) {
        const double at = stripBottom - share * stripHeight;
        svg += "<line x1=\"" + number(margin - 4) + "\" y1=\"" + number(at) + "\" x2=\"" +
               number(margin) + "\" y2=\"" + number(at) + "\" stroke=\"#3070c0\"/><text x=\"" +
               number(margin - 6) + "\" y=\"" + number(at + 3) +
               "\" text-anchor=\"end\" fill=\"#3070c0\">" +
               shortest(std::round(share * mostError * 10) / 10) + "</text>\n<line x1=\"" +
               number(width - margin) + "\" y1=\"" + number(at) + "\" x2=\"" +
               number(width - margin + 4) + "\" y2=\"" + number(at) +
               "\" stroke=\"#20a040\"/><text x=\"" + number(width - margin + 6) + "\" y=\"" +
               number(at + 3) + "\" fill=\"#20a040\">" +
               shortest(std::round(share * mostSatellites * 10) / 10) + "</text>\n";
    }
    svg += "</g>\n";
    svg += "<text x=\"" + number(margin) + "\" y=\"" + number(stripTop - 6) +
           "\" fill=\"#3070c0\">error radius, 0 to " + shortest(mostError) +
           " m</text>\n<text x=\"" + number(width - margin) + "\" y=\"" + number(stripTop - 6) +
           "\" text-anchor=\"end\" fill=\"#20a040\">satellites used, 0 to " +
           shortest(mostSatellites) + "</text>\n<text x=\"" + number(margin) + "\" y=\"" +
           number(stripBottom + 30) + "\">" + clock.dateAndTime(first) + "</text>\n<text x=\"" +
           number(width - margin) + "\" y=\"" + number(stripBottom + 30) +
           "\" text-anchor=\"end\">" +
           (clock.iso(first) && clock.iso(last) &&
                    clock.iso(first)->substr(0, 10) == clock.iso(last)->substr(0, 10)
                ? clock.time(last)
                : clock.dateAndTime(last)) +
           "</text>\n";
    return svg;
}

// What the marks of the map mean: the start, the end, the stretches without a fix.
std::string drawKey(const std::vector<SvgDrive::Fix>& fixes,
                    const std::vector<SvgDrive::Gap>& gaps, const Clock& clock) {
    const double y = legendY;
    std::string svg = "<g class=\"legend\">\n<circle cx=\"" + number(margin + 5) + "\" cy=\"" +
                      number(y - 4) + "\" r=\"5\" fill=\"#20a040\"/><text x=\"" +
                      number(margin + 14) + "\" y=\"" + number(y) + "\">start " +
                      clock.time(fixes.front().seconds) + "</text>\n<circle cx=\"" +
                      number(margin + 145) + "\" cy=\"" + number(y - 4) +
                      "\" r=\"5\" fill=\"#103060\"/><text x=\"" + number(margin + 154) +
                      "\" y=\"" + number(y) + "\">end " + clock.time(fixes.back().seconds) +
                      "</text>\n";
    std::string said;
    double longest = 0;
    double total = 0;
    std::size_t closed = 0;
    bool open = false;
    for (const SvgDrive::Gap& gap : gaps) {
        if (gap.open || gap.after + 1 >= fixes.size()) {
            open = true;
            continue;
        }
        const double length = std::fabs(fixes[gap.after + 1].seconds - fixes[gap.after].seconds);
        longest = std::max(longest, length);
        total += length;
        ++closed;
        if (closed == 1) {
            said = "no fix for " + lengthOf(length) + ", " + clock.time(fixes[gap.after].seconds) +
                   " to " + clock.time(fixes[gap.after + 1].seconds);
        }
    }
    if (closed > 1) {
        said = "no fix: " + std::to_string(closed) + " stretches, " + lengthOf(total) +
               " in all, the longest " + lengthOf(longest);
    }
    if (open) {
        said += std::string(said.empty() ? "no fix" : ";") + " after the last fix to the end";
    }
    if (said.empty()) {
        return svg + "<text x=\"" + number(margin + 280) + "\" y=\"" + number(y) +
               "\">a fix throughout</text>\n</g>\n";
    }
    svg += "<line x1=\"" + number(margin + 280) + "\" y1=\"" + number(y - 4) + "\" x2=\"" +
           number(margin + 310) + "\" y2=\"" + number(y - 4) +
           "\" stroke=\"#d02020\" stroke-width=\"3\" stroke-dasharray=\"8 5\"/><text x=\"" +
           number(margin + 318) + "\" y=\"" + number(y) + "\">" + said + "</text>\n</g>\n";
    return svg;
}

}  // namespace

std::string SvgDrive::draw(const std::vector<Fix>& fixes, const std::vector<Gap>& gaps,
                           std::size_t reported, std::optional<std::uint64_t> start) {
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
    const Clock clock(start);
    svg += "<clipPath id=\"map-frame\"><rect width=\"" + number(width) + "\" height=\"" +
           number(mapHeight) + "\"/></clipPath>\n<g clip-path=\"url(#map-frame)\">\n" +
           drawTrack(fixes, gaps, frame) + "</g>\n";
    svg += drawLegend(std::max(reported, fixes.size()), frame);
    svg += drawTimeStrip(fixes, gaps, clock);
    svg += drawKey(fixes, gaps, clock);
    return svg + "</svg>\n";
}

}  // namespace sim
