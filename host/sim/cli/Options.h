// The command line of torven-sim.
#pragma once

#include <platform/Kernel.h>

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

enum class Chunking { Lines, Random, Bytes };
enum class TraceLevel { Error, Info };

// Where --gpsd serves: a numeric IPv4 or IPv6 address and a port, 0 for one the
// system picks.
struct GpsdListen {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
};

struct Options {
    // A capture to replay ("-" for standard input); empty when source is set.
    std::string capture;
    // A live source as the position library names it: serial:PATH[@BAUD] or
    // tcp:HOST:PORT. Empty for a replay.
    std::string source;
    // A live source: end the run when its stream ends, instead of reconnecting.
    bool once = false;
    bool realtime = false;
    // An ordinary receiver's NMEA turned into what the modem's library delivers.
    bool emulateModem = false;

    Chunking chunking = Chunking::Lines;
    unsigned chunkBytes = 0;     // Bytes: every cut
    unsigned randomCutMax = 20;  // Random: the longest cut
    std::uint32_t seed = 0;

    bool json = false;
    bool poll = false;
    bool subscribe = true;
    std::optional<SYSTEMTIME> clock;
    std::string store;       // empty: one file per instance under the state folder
    std::string instanceId;  // UTF-8
    std::string gpx;         // empty: none
    std::string svg;         // empty: none
    std::optional<TraceLevel> trace;
    std::string module;

    std::optional<GpsdListen> gpsd;  // none: no gpsd clients served
    unsigned waitClients = 0;        // a replay starts once this many clients watch
    unsigned gpsdQuietSeconds = 30;  // a client that does not watch, without a request
};

// What the command line asks for: a run with options, or an exit with this status
// (0 after --help or --version, 2 after a usage error, already reported).
struct Parsed {
    std::optional<Options> options;
    int exitStatus = 0;
};

Parsed parseCommandLine(int argc, char** argv);

// "2026-12-22T12:35:19Z"; nothing for any other text or an impossible date.
std::optional<SYSTEMTIME> parseClock(const std::string& text);

// "[ADDR:]PORT": 2947, 0.0.0.0:2947, [::1]:2947; nothing for any other text.
std::optional<GpsdListen> parseGpsdListen(const std::string& text);

}  // namespace sim
