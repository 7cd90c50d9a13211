#include "sinks/gpsd/GpsdRequests.h"

#include <algorithm>
#include <cstddef>

namespace sim {
namespace {

constexpr std::size_t quotedRequestLength = 60;

bool printable(char c) { return c >= 0x20 && c <= 0x7E; }

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The request as an ERROR quotes it: printable already, and cut short.
std::string excerpt(const std::string& text) {
    return text.size() <= quotedRequestLength ? text : text.substr(0, quotedRequestLength) + "...";
}

GpsdRequest invalid(std::string message) {
    GpsdRequest request;
    request.error = std::move(message);
    return request;
}

// The end of the JSON object that starts at `at`, past its closing brace; npos when
// it is not closed on this line.
std::size_t objectEnd(const std::string& line, std::size_t at) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = at; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return std::string::npos;
}

struct Command {
    const char* name;
    GpsdRequest::Kind kind;
    bool takesArgument;
};

const Command commands[] = {
    {"VERSION", GpsdRequest::Kind::Version, false},
    {"DEVICES", GpsdRequest::Kind::Devices, false},
    {"WATCH", GpsdRequest::Kind::Watch, true},
    {"POLL", GpsdRequest::Kind::Poll, false},
};

}  // namespace

std::vector<GpsdRequest> parseGpsdRequests(const std::string& line) {
    std::vector<GpsdRequest> requests;
    // gpsd reads only lines that start with "?" and lets any other pass in silence: a
    // gpsd relaying this one sends it the probes meant for a receiver, and an answer
    // to them would go on to every client of that gpsd.
    const std::size_t first = line.find_first_not_of("; \t");
    if (first == std::string::npos || line[first] != '?') {
        return requests;
    }
    if (!std::all_of(line.begin(), line.end(), printable)) {
        requests.push_back(invalid("Request is not printable US-ASCII"));
        return requests;
    }
    std::size_t at = 0;
    for (;;) {
        // A ';' after a command, and blanks around it, end nothing.
        at = line.find_first_not_of("; \t", at);
        if (at == std::string::npos) {
            return requests;
        }
        if (line[at] != '?') {
            requests.push_back(invalid("Unrecognized request '" + excerpt(line.substr(at)) + "'"));
            return requests;
        }
        std::size_t nameEnd = at + 1;
        while (nameEnd < line.size() && letter(line[nameEnd])) {
            ++nameEnd;
        }
        const std::string name = line.substr(at + 1, nameEnd - at - 1);
        const Command* const command =
            std::find_if(std::begin(commands), std::end(commands),
                         [&name](const Command& known) { return name == known.name; });
        const bool hasArgument = nameEnd < line.size() && line[nameEnd] == '=';
        const bool ended = nameEnd == line.size() || line[nameEnd] == ';' || hasArgument;
        if (command == std::end(commands) || !ended) {
            requests.push_back(
                invalid("Unrecognized request '" + excerpt(line.substr(at, nameEnd - at)) + "'"));
            return requests;
        }
        GpsdRequest request;
        request.kind = command->kind;
        at = nameEnd;
        if (hasArgument) {
            if (!command->takesArgument) {
                requests.push_back(invalid("?" + name + " takes no argument"));
                return requests;
            }
            const std::size_t start = nameEnd + 1;
            const std::size_t end = start < line.size() && line[start] == '{'
                                        ? objectEnd(line, start)
                                        : std::string::npos;
            if (end != std::string::npos) {
                request.argument = nlohmann::json::parse(
                    line.begin() + static_cast<std::ptrdiff_t>(start),
                    line.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
            }
            if (end == std::string::npos || request.argument.is_discarded()) {
                requests.push_back(
                    invalid("Invalid " + name + ": its argument is not a JSON object"));
                return requests;
            }
            at = end;
        }
        requests.push_back(std::move(request));
    }
}

std::string applyGpsdWatch(const nlohmann::json& argument, GpsdWatchPolicy& policy) {
    if (!argument.is_object()) {
        return "Invalid WATCH: its argument is not a JSON object";
    }
    GpsdWatchPolicy changed = policy;
    changed.enable = true;
    bool* const flags[] = {&changed.enable, &changed.json, &changed.nmea, &changed.scaled,
                           &changed.split24};
    const char* const flagNames[] = {"enable", "json", "nmea", "scaled", "split24"};
    for (const auto& [name, value] : argument.items()) {
        const auto flag = std::find(std::begin(flagNames), std::end(flagNames), name);
        if (flag != std::end(flagNames)) {
            if (!value.is_boolean()) {
                return "Invalid WATCH: " + name + " is not a boolean";
            }
            *flags[flag - std::begin(flagNames)] = value.get<bool>();
        } else if (name == "pps" || name == "timing") {
            if (!value.is_boolean()) {
                return "Invalid WATCH: " + name + " is not a boolean";
            }
        } else if (name == "raw") {
            if (!value.is_number_integer()) {
                return "Invalid WATCH: raw is not an integer";
            }
            const auto level = value.get<std::int64_t>();
            changed.raw = level >= 1 && level <= 2 ? static_cast<int>(level) : 0;
        } else if (name == "device") {
            if (!value.is_string()) {
                return "Invalid WATCH: device is not a string";
            }
            changed.device = value.get<std::string>();
        }
    }
    policy = changed;
    return std::string();
}

}  // namespace sim
