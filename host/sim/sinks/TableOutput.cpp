// The readable form: the properties as a block, then one aligned line per event,
// within 120 columns. Latitude and longitude show six decimals (about 0.1 m), the
// altitudes no more than three (the millimetre: a sum such as the height above the
// ellipsoid holds binary noise far below it); every other number shows as the
// driver holds it. The time of day is a column, the date a line of its own before
// the first row of each date, and the PRNs used a line before each row whose list
// differs from the one shown last: with them in the row it would not fit.
#include "run/Text.h"
#include "sinks/Output.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace sim {
namespace {

struct Column {
    const char* header;
    const PROPERTYKEY* key;
    int width;     // right-aligned to it; 0: the last column, left-aligned
    int decimals;  // -1: as held
    bool atMost = false;  // decimals is the most shown, trailing zeros left off
};

// The widths hold the widest value of each that a receiver gives (-89.999999,
// -179.999999, 8848.123, 999.99, 99.9, 359.99), the time's left-aligned.
const Column columns[] = {
    {"TIME", &SENSOR_DATA_TYPE_TIMESTAMP, 12, -1},
    {"LATITUDE", &SENSOR_DATA_TYPE_LATITUDE_DEGREES, 10, 6},
    {"LONGITUDE", &SENSOR_DATA_TYPE_LONGITUDE_DEGREES, 11, 6},
    {"ALT MSL", &SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, 8, 3, true},
    {"ALT ELL", &SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS, 8, 3, true},
    {"ERROR", &SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, 6, -1},
    {"QUAL", &SENSOR_DATA_TYPE_FIX_QUALITY, 4, -1},
    {"FIX", &SENSOR_DATA_TYPE_FIX_TYPE, 3, -1},
    {"HDOP", &SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, 4, -1},
    {"PDOP", &SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION, 4, -1},
    {"VDOP", &SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION, 4, -1},
    {"SATS", &SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, 4, -1},
    {"KNOTS", &SENSOR_DATA_TYPE_SPEED_KNOTS, 6, -1},
    {"TRUE", &SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, 6, -1},
    {"MAG", &SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES, 6, -1},
};
const PROPERTYKEY& prnsKey = SENSOR_DATA_TYPE_SATELLITES_USED_PRNS;

constexpr int eventWidth = 6;

std::size_t indexOf(const PROPERTYKEY* key) {
    for (std::size_t i = 0; i < dataFieldCount; ++i) {
        if (dataFieldNames[i].key == key) {
            return i;
        }
    }
    return 0;
}

struct CellText {
    int decimals;
    bool atMost = false;
    std::string operator()(std::monostate) const { return "-"; }
    std::string operator()(std::int64_t value) const { return std::to_string(value); }
    std::string operator()(float value) const { return shortest(value); }
    std::string operator()(double value) const {
        if (decimals < 0 || !std::isfinite(value)) {
            return shortest(value);
        }
        if (atMost) {
            const double scale = std::pow(10.0, decimals);
            const double rounded = std::round(value * scale) / scale;
            return std::isfinite(rounded) ? shortest(rounded) : shortest(value);
        }
        return fixed(value, decimals);
    }
    std::string operator()(const std::string& value) const { return value; }
    std::string operator()(Timestamp value) const { return isoTime(value.ticks); }
    // The time of day alone; the date goes on its own line.
    static std::string timeOfDay(const std::string& iso) {
        return iso.size() == 24 && iso[10] == 'T' ? iso.substr(11, 12) : iso;
    }
    static std::string dateOf(const std::string& iso) {
        return iso.size() == 24 && iso[10] == 'T' ? iso.substr(0, 10) : std::string();
    }
    std::string operator()(const std::vector<std::int64_t>& values) const {
        std::string text;
        for (std::size_t i = 0; i < values.size(); ++i) {
            text += (i > 0 ? "," : "") + std::to_string(values[i]);
        }
        return values.empty() ? "none" : text;
    }
};

std::string padded(const std::string& text, int width, bool left) {
    const std::string fill(text.size() < static_cast<std::size_t>(width) ? width - text.size() : 0,
                           ' ');
    return left ? text + fill : fill + text;
}

std::string labelOf(const char* name) {
    std::string label = name;
    for (char& c : label) {
        c = c == '_' ? ' ' : c;
    }
    return label;
}

class TableOutput final : public Output {
public:
    explicit TableOutput(std::FILE* to) : stream(to) {}

    void properties(const Properties& properties) override {
        std::string text = "Sensor properties\n";
        for (std::size_t i = 0; i < propertyCount; ++i) {
            text += "  " + padded(labelOf(propertyNames[i].name), 22, true) +
                    std::visit(CellText{-1}, properties[i]) + "\n";
        }
        write(text + "\n");
    }

    void state(SensorState state) override {
        write(header() + padded("state", eventWidth, true) + " " + stateName(state) + " (" +
              std::to_string(static_cast<unsigned>(state)) + ")\n");
    }

    void data(const DataFields& fields) override { row("data", fields); }
    void fields(const DataFields& fields) override { row("fields", fields); }

    void summary(const Summary& summary) override {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", summary.durationSeconds);
        write("\n" + counted(summary.deliveries, "delivery", "deliveries") + ", " +
              counted(summary.dataEvents, "data event", "data events") + ", " +
              counted(summary.stateEvents, "state change", "state changes") + " in " + seconds +
              " s" + (summary.interrupted ? ", interrupted" : "") + unframed(summary) +
              badChecksums(summary) + notes(summary) + "\n");
    }

private:
    static std::string counted(std::size_t count, const char* one, const char* many) {
        return std::to_string(count) + " " + (count == 1 ? one : many);
    }

    static std::string notes(const Summary& summary) {
        std::string text;
        if (summary.skippedBytes) {
            const std::uint64_t bytes = *summary.skippedBytes;
            text += "; " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
                    " of binary skipped";
        }
        if (summary.emulatedModem) {
            text += "; modem emulation on";
        }
        return text;
    }

    static std::string unframed(const Summary& summary) {
        if (!summary.unframedLines || *summary.unframedLines == 0) {
            return std::string();
        }
        const std::size_t lines = *summary.unframedLines;
        return "; " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
               " the driver could not frame as a sentence (no line end it reads, and no sentence after it)";
    }

    static std::string badChecksums(const Summary& summary) {
        if (!summary.sentences || summary.sentences->checksumFailures == 0) {
            return std::string();
        }
        const std::size_t count = summary.sentences->checksumFailures;
        return "; " + counted(count, "sentence", "sentences") +
               " dropped for a checksum that did not hold";
    }

    // The column headings, before the first event.
    std::string header() {
        if (headed) {
            return std::string();
        }
        headed = true;
        std::string text = padded("EVENT", eventWidth, true);
        for (const Column& column : columns) {
            text += " " + padded(column.header, column.width, column.key == columns[0].key);
        }
        return text + "\n";
    }

    void row(const char* event, const DataFields& fields) {
        std::string text = header();
        const Value& time = fields[indexOf(columns[0].key)];
        const std::string stamp = std::visit(CellText{-1}, time);
        const std::string date = std::holds_alternative<Timestamp>(time) ? CellText::dateOf(stamp)
                                                                          : std::string();
        if (!date.empty() && date != shownDate) {
            shownDate = date;
            text += padded("date", eventWidth, true) + " " + date + "\n";
        }
        const std::string prns = std::visit(CellText{-1}, fields[indexOf(&prnsKey)]);
        if (!shownPrns || prns != *shownPrns) {
            shownPrns = prns;
            text += padded("PRNs", eventWidth, true) + " " + prns + "\n";
        }
        text += padded(event, eventWidth, true);
        for (const Column& column : columns) {
            std::string cell =
                std::visit(CellText{column.decimals, column.atMost}, fields[indexOf(column.key)]);
            const bool isTime = column.key == columns[0].key;
            if (isTime && !date.empty()) {
                cell = CellText::timeOfDay(cell);
            }
            text += " " + padded(cell, column.width, isTime);
        }
        write(text + "\n");
    }

    void write(const std::string& text) { put(stream, text); }

    std::FILE* stream;
    bool headed = false;
    std::string shownDate;                 // of the last row that had one
    std::optional<std::string> shownPrns;  // as the last PRNs line showed them
};

}  // namespace

std::unique_ptr<Output> makeTableOutput(std::FILE* stream) {
    return std::make_unique<TableOutput>(stream);
}

}  // namespace sim
