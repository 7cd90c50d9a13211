// What a capture says, read independently of the driver: its sentences with good
// checksums, their fields, and the events the sensor owes a subscriber for them.
#pragma once

#include "NmeaText.h"

#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Sentence {
    std::string tag;                  // "GPGGA", "PZXFI", ...
    std::vector<std::string> fields;  // after the tag, up to the checksum
};

// The sentence of one line, if the line is a sentence with a good checksum.
std::optional<Sentence> parseSentence(const std::string& line);

// "$" body "*" checksum CR LF.
using torven::testing::nmeaSentence;

// Lines without their line feed; a CR stays.
std::vector<std::string> linesOf(const std::string& text);

// ddmm.mmm and its hemisphere as signed degrees.
double degrees(const std::string& value, const std::string& hemisphere, std::size_t degreeDigits);

// A fix the sensor reports: the proprietary sentence's time and values.
struct Fix {
    std::string time;  // hhmmss.ss
    double latitude;
    double longitude;
    double altitude;
    double errorRadius;
};

struct Event {
    bool isState;
    std::string state;  // isState
    Fix fix;            // otherwise
};

// The events in order: the sensor is ready at the first complete proprietary
// sentence, initializing at an incomplete one after that, and reports each complete
// one whose position or error radius differs from the last reported.
std::vector<Event> expectedEvents(const std::string& capture);

}  // namespace e2e
