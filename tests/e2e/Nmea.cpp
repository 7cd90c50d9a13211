#include "Nmea.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <tuple>

namespace e2e {

std::optional<Sentence> parseSentence(const std::string& line) {
    const std::size_t dollar = line.find('$');
    const std::size_t star = line.rfind('*');
    if (dollar != 0 || star == std::string::npos || star + 3 > line.size()) {
        return std::nullopt;
    }
    unsigned sum = 0;
    for (std::size_t i = 1; i < star; ++i) {
        sum ^= static_cast<unsigned char>(line[i]);
    }
    char expected[3];
    std::snprintf(expected, sizeof expected, "%02X", sum);
    if (line.compare(star + 1, 2, expected) != 0) {
        return std::nullopt;
    }
    Sentence sentence;
    std::istringstream body(line.substr(1, star - 1));
    std::string field;
    std::getline(body, sentence.tag, ',');
    while (std::getline(body, field, ',')) {
        sentence.fields.push_back(field);
    }
    if (!line.empty() && line[star - 1] == ',') {
        sentence.fields.emplace_back();  // getline drops a trailing empty field
    }
    return sentence;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

double degrees(const std::string& value, const std::string& hemisphere, std::size_t degreeDigits) {
    const double whole = std::atof(value.substr(0, degreeDigits).c_str());
    const double minutes = std::atof(value.substr(degreeDigits).c_str());
    const double result = whole + minutes / 60.0;
    return hemisphere == "S" || hemisphere == "W" ? -result : result;
}

std::vector<Event> expectedEvents(const std::string& capture) {
    std::vector<Event> events;
    std::string state = "NO_DATA";
    std::optional<std::tuple<std::string, std::string, std::string>> last;
    for (const std::string& line : linesOf(capture)) {
        const std::optional<Sentence> sentence = parseSentence(line);
        if (!sentence || sentence->tag != "PZXFI" || sentence->fields.size() < 7) {
            continue;
        }
        const std::vector<std::string>& f = sentence->fields;
        const bool complete = !f[1].empty() && !f[3].empty() && !f[6].empty();
        if (!complete) {
            if (state == "READY") {
                state = "INITIALIZING";
                events.push_back({true, state, {}});
                last.reset();
            }
            continue;
        }
        if (state != "READY") {
            state = "READY";
            events.push_back({true, state, {}});
        }
        const auto reported = std::make_tuple(f[1] + f[2], f[3] + f[4], f[6]);
        if (last != reported) {
            last = reported;
            events.push_back({false,
                              "",
                              {f[0], degrees(f[1], f[2], 2), degrees(f[3], f[4], 3),
                               std::atof(f[5].c_str()), std::atof(f[6].c_str())}});
        }
    }
    return events;
}

}  // namespace e2e
