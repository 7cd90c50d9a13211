// A small reader of INF files, for the tests of the installation data: sections,
// "key = value, value" lines and lines of values alone, ';' comments, quoted strings
// ("" inside one is a quote), a '\' ending a line that goes on on the next, and
// %strkey% replaced from [Strings]. Section names and keys compare without case, as
// Windows compares them; sections of one name are read as one, in order.
//
// Left as written: %N% with N a number (a directory identifier, expanded by Windows
// where the value is used) and anything inside quotes, %strkey% too. A quoted string
// that runs over the end of its line, which Windows allows, is not read here. What the
// reader cannot make sense of it reports as an error, with the line, and goes on.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <vector>

namespace inf {

struct Line {
    int number = 0;  // the line of the file it begins on
    bool hasKey = false;
    std::string key;
    std::vector<std::string> values;
};

class File {
public:
    static File read(const std::string& path);
    static File parse(std::istream& text);

    const std::vector<std::string>& errors() const { return errors_; }

    bool has(const std::string& section) const;
    // The section's lines; none for a section the file does not hold.
    const std::vector<Line>& lines(const std::string& section) const;
    // The lines of the section with this key.
    std::vector<const Line*> entries(const std::string& section, const std::string& key) const;
    // The names of the sections as first written, in the file's order.
    const std::vector<std::string>& sectionNames() const { return names_; }

private:
    struct RawLine {
        int number;
        std::string text;
    };

    void parseSections(const std::map<std::string, std::vector<RawLine>>& raw);
    Line parseLine(const RawLine& raw, bool substitute);
    std::string substitute(const std::string& text, int number);
    void error(int number, const std::string& message);

    std::vector<std::string> names_;
    std::map<std::string, std::vector<Line>> sections_;  // by lower-case name
    std::map<std::string, std::string> strings_;         // by lower-case key
    std::vector<std::string> errors_;
};

std::string lower(std::string text);
bool sameName(const std::string& a, const std::string& b);

}  // namespace inf
