// What a gpsd client sends: request lines of commands, "?VERSION;?WATCH={...};",
// and the watch policy a WATCH argument sets.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace sim {

struct GpsdRequest {
    enum class Kind { Version, Devices, Watch, Poll, Invalid };
    Kind kind = Kind::Invalid;
    nlohmann::json argument;  // WATCH's object; null for "?WATCH;"
    std::string error;        // Invalid: the ERROR record's message
};

// The commands of one line, without its line end, in order. An empty line, and a
// line whose first character but blanks and ";" is not "?", hold none; a line that is not printable US-ASCII, an unknown command or a malformed
// argument ends the list with an Invalid one, and what follows it is not read.
std::vector<GpsdRequest> parseGpsdRequests(const std::string& line);

// A client's watch policy. JSON reports, and NMEA made from them for "nmea":true or
// "raw" 1 or 2 (there is no device's own text to pass on); PPS and timing stay off
// whatever a client asks for, and the policy it is sent back says so.
struct GpsdWatchPolicy {
    bool enable = false;
    bool json = false;
    bool nmea = false;
    int raw = 0;
    bool scaled = false;   // AIS and subframes only: kept, changes nothing here
    bool split24 = false;  // likewise
    std::string device;    // empty: every device
};

// Applies a WATCH argument: its attributes change the policy, an absent "enable"
// means true. Returns the ERROR message, and leaves the policy as it was, for an
// argument that is not an object or an attribute of the wrong type; attributes it
// does not know are ignored.
std::string applyGpsdWatch(const nlohmann::json& argument, GpsdWatchPolicy& policy);

}  // namespace sim
