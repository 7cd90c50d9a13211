// The library's settings, read from the environment at every start (the variables
// are described in LocationHelper.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torven::positionlib {

enum class SourceKind { File, Serial, Tcp };

struct SourceSetting {
    SourceKind kind = SourceKind::File;
    std::string path;  // File and Serial
    unsigned baud = 9600;
    std::string host;  // Tcp, without the brackets of an IPv6 address
    std::string port;
};

enum class ChunkMode { Lines, Bytes, Random };

struct ChunkSetting {
    ChunkMode mode = ChunkMode::Lines;
    size_t size = 0;  // Bytes: every cut; Random: the longest cut
    uint32_t seed = 0;
};

enum class Pace { Fast, Realtime };

struct Settings {
    SourceSetting source;
    ChunkSetting chunking;
    Pace pace = Pace::Fast;
    bool reconnect = false;  // a live source, at the end of its stream
    // An ordinary receiver's text turned into the modem's (ModemEmulation.h).
    bool emulateModem = false;
};

// How long to wait before opening a live source again: 1 s, then twice as long after
// each attempt that fails, at most 30 s; from 1 s again once the source gives text.
class Backoff {
public:
    std::chrono::seconds next();
    void reset() { next_ = first; }

    static constexpr std::chrono::seconds first{1};
    static constexpr std::chrono::seconds longest{30};

private:
    std::chrono::seconds next_ = first;
};

// Longest fixed or random cut, so that one delivery stays a reasonable string.
constexpr size_t longestCut = 65536;

// On failure, error is one line naming the variable and what is wrong with it.
std::optional<Settings> readSettings(std::string& error);

}  // namespace torven::positionlib
