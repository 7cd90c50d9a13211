#include "InfFile.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace inf {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool sameName(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string trim(const std::string& text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isBlank(text[first])) {
        ++first;
    }
    while (last > first && isBlank(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

// The line up to its comment: a ';' that no quote encloses. A "" within quotes
// closes and reopens them, which leaves the count right.
std::string withoutComment(const std::string& line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == ';' && !quoted) {
            return line.substr(0, i);
        }
    }
    return line;
}

bool isNumber(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

File File::read(const std::string& path) {
    std::ifstream text(path, std::ios::binary);
    if (!text) {
        File none;
        none.errors_.push_back("cannot read " + path);
        return none;
    }
    return parse(text);
}

File File::parse(std::istream& text) {
    File file;
    std::map<std::string, std::vector<RawLine>> raw;
    std::vector<RawLine>* current = nullptr;

    std::string physical;
    int number = 0;
    while (std::getline(text, physical)) {
        ++number;
        if (number == 1 && physical.rfind("\xEF\xBB\xBF", 0) == 0) {
            physical.erase(0, 3);
        }
        const int first = number;
        std::string logical = trim(withoutComment(physical));
        while (!logical.empty() && logical.back() == '\\' && std::getline(text, physical)) {
            ++number;
            logical.pop_back();
            logical += trim(withoutComment(physical));
        }
        if (logical.empty()) {
            continue;
        }
        if (logical.front() == '[') {
            const auto close = logical.find(']');
            const std::string name = close == std::string::npos
                                         ? std::string()
                                         : trim(logical.substr(1, close - 1));
            if (close == std::string::npos || name.empty()) {
                file.error(first, "a section heading without a name or its ']'");
                current = nullptr;
                continue;
            }
            if (close + 1 != logical.size()) {
                file.error(first, "text after the heading of [" + name + "]");
            }
            auto& lines = raw[lower(name)];
            if (file.sections_.emplace(lower(name), std::vector<Line>()).second) {
                file.names_.push_back(name);
            }
            current = &lines;
        } else if (current == nullptr) {
            file.error(first, "a line outside any section");
        } else {
            current->push_back({first, logical});
        }
    }
    file.parseSections(raw);
    return file;
}

void File::parseSections(const std::map<std::string, std::vector<RawLine>>& raw) {
    // [Strings] first, wherever it stands: every other section may use it.
    const auto strings = raw.find("strings");
    if (strings != raw.end()) {
        for (const RawLine& line : strings->second) {
            Line parsed = parseLine(line, false);
            if (!parsed.hasKey || parsed.values.size() != 1) {
                error(line.number, "a string that is not \"key = value\"");
                continue;
            }
            strings_[lower(parsed.key)] = parsed.values.front();
            sections_["strings"].push_back(std::move(parsed));
        }
    }
    for (const auto& [name, lines] : raw) {
        if (name == "strings") {
            continue;
        }
        for (const RawLine& line : lines) {
            sections_[name].push_back(parseLine(line, true));
        }
    }
}

// Splits the line at its first '=' that no quote encloses into key and values, and
// the values at each such ','. Blanks around a field go, blanks inside quotes stay.
Line File::parseLine(const RawLine& raw, bool substituteStrings) {
    Line line;
    line.number = raw.number;
    std::vector<std::string> fields;
    std::string field;
    std::string blanks;  // blanks seen since the field's last character: kept if more follows
    bool started = false;
    bool quoted = false;

    const auto take = [&](const std::string& text) {
        field += blanks;
        blanks.clear();
        field += text;
        started = true;
    };
    const auto endField = [&] {
        fields.push_back(field);
        field.clear();
        blanks.clear();
        started = false;
    };

    const std::string& text = raw.text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                take("\"");
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                take(std::string(1, c));
            }
        } else if (c == '"') {
            quoted = true;
            take("");
        } else if (c == '=' && !line.hasKey && fields.empty()) {
            line.hasKey = true;
            line.key = field;
            field.clear();
            blanks.clear();
            started = false;
        } else if (c == ',') {
            endField();
        } else if (isBlank(c)) {
            if (started) {
                blanks += c;
            }
        } else if (c == '%' && substituteStrings) {
            const auto close = text.find('%', i + 1);
            if (close == std::string::npos) {
                error(raw.number, "a '%' without its closing '%'");
                take("%");
                continue;
            }
            take(substitute(text.substr(i + 1, close - i - 1), raw.number));
            i = close;
        } else {
            take(std::string(1, c));
        }
    }
    if (quoted) {
        error(raw.number, "a quoted string without its closing quote");
    }
    if (line.hasKey || started || !fields.empty()) {
        endField();
    }
    line.values = std::move(fields);
    return line;
}

std::string File::substitute(const std::string& key, int number) {
    if (key.empty()) {
        return "%";
    }
    if (isNumber(key)) {
        return "%" + key + "%";
    }
    const auto found = strings_.find(lower(key));
    if (found == strings_.end()) {
        error(number, "%" + key + "% is not in [Strings]");
        return "%" + key + "%";
    }
    return found->second;
}

void File::error(int number, const std::string& message) {
    errors_.push_back("line " + std::to_string(number) + ": " + message);
}

bool File::has(const std::string& section) const { return sections_.count(lower(section)) != 0; }

const std::vector<Line>& File::lines(const std::string& section) const {
    static const std::vector<Line> none;
    const auto found = sections_.find(lower(section));
    return found == sections_.end() ? none : found->second;
}

std::vector<const Line*> File::entries(const std::string& section, const std::string& key) const {
    std::vector<const Line*> found;
    for (const Line& line : lines(section)) {
        if (line.hasKey && sameName(line.key, key)) {
            found.push_back(&line);
        }
    }
    return found;
}

}  // namespace inf
