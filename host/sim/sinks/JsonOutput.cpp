// JSON Lines: one object per record, "class" first, the fields in a fixed order.
// Numbers are written here rather than by the JSON library, which would print a
// float through double and a whole double as "545.0".
#include "run/Text.h"
#include "sinks/Output.h"

#include <cmath>

namespace sim {
namespace {

template <typename Number>
std::string numberText(Number value) {
    // JSON has no NaN or infinity.
    return std::isfinite(value) ? shortest(value) : "null";
}

std::string quoted(const std::string& text) { return jsonQuoted(text); }

struct ValueText {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(std::int64_t value) const { return std::to_string(value); }
    std::string operator()(float value) const { return numberText(value); }
    std::string operator()(double value) const { return numberText(value); }
    std::string operator()(const std::string& value) const { return quoted(value); }
    std::string operator()(Timestamp value) const { return quoted(isoTime(value.ticks)); }
    std::string operator()(const std::vector<std::int64_t>& values) const {
        std::string text = "[";
        for (std::size_t i = 0; i < values.size(); ++i) {
            text += (i > 0 ? "," : "") + std::to_string(values[i]);
        }
        return text + "]";
    }
};

class Line {
public:
    explicit Line(const char* recordClass) : text("{\"class\":" + quoted(recordClass)) {}

    Line& add(const char* name, const std::string& valueText) {
        text += ",";
        text += quoted(name);
        text += ":";
        text += valueText;
        return *this;
    }
    Line& add(const char* name, const Value& value) {
        return add(name, std::visit(ValueText{}, value));
    }

    std::string done() { return text + "}\n"; }

private:
    std::string text;
};

class JsonOutput final : public Output {
public:
    explicit JsonOutput(std::FILE* to) : stream(to) {}

    void properties(const Properties& properties) override {
        Line line("properties");
        for (std::size_t i = 0; i < propertyCount; ++i) {
            line.add(propertyNames[i].name, properties[i]);
        }
        put(stream, line.done());
    }

    void state(SensorState state) override {
        put(stream, Line("state")
                        .add("state", quoted(stateName(state)))
                        .add("value", std::to_string(static_cast<unsigned>(state)))
                        .done());
    }

    void data(const DataFields& fields) override { write("data", fields); }
    void fields(const DataFields& fields) override { write("fields", fields); }

    void summary(const Summary& summary) override {
        Line line("summary");
        line.add("deliveries", std::to_string(summary.deliveries))
            .add("data_events", std::to_string(summary.dataEvents))
            .add("state_events", std::to_string(summary.stateEvents))
            .add("duration_s", numberText(std::round(summary.durationSeconds * 1000) / 1000));
        if (summary.sentences) {
            line.add("sentences", std::to_string(summary.sentences->framed))
                .add("other_talker_sentences", std::to_string(summary.sentences->otherTalkers))
                .add("checksum_failures", std::to_string(summary.sentences->checksumFailures));
        }
        if (summary.unframedLines) {
            line.add("unframed_lines", std::to_string(*summary.unframedLines));
        }
        if (summary.interrupted) {
            line.add("interrupted", std::string("true"));
        }
        if (summary.emulatedModem) {
            line.add("modem_emulation", std::string("true"));
        }
        if (summary.skippedBytes) {
            line.add("skipped_bytes", std::to_string(*summary.skippedBytes));
        }
        put(stream, line.done());
    }

private:
    void write(const char* recordClass, const DataFields& fields) {
        Line line(recordClass);
        for (std::size_t i = 0; i < dataFieldCount; ++i) {
            line.add(dataFieldNames[i].name, fields[i]);
        }
        put(stream, line.done());
    }

    std::FILE* stream;
};

}  // namespace

std::unique_ptr<Output> makeJsonOutput(std::FILE* stream) {
    return std::make_unique<JsonOutput>(stream);
}

}  // namespace sim
