#include "Settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace torven::positionlib {
namespace {

constexpr std::string_view sourceVariable = "TORVEN_POSITION_SOURCE";
constexpr std::string_view chunkingVariable = "TORVEN_POSITION_CHUNKING";
constexpr std::string_view chunkMaxVariable = "TORVEN_POSITION_CHUNK_MAX";
constexpr std::string_view paceVariable = "TORVEN_POSITION_PACE";
constexpr std::string_view reconnectVariable = "TORVEN_POSITION_RECONNECT";
constexpr std::string_view modemVariable = "TORVEN_POSITION_EMULATE_MODEM";

constexpr size_t defaultRandomCut = 120;

// Unset and empty both mean "the default".
std::string_view variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::string_view(value) : std::string_view();
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Decimal digits only: no sign, no space, no trailing text.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text, Number lowest, Number highest) {
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    Number value{};
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc() || end != text.data() + text.size() || value < lowest ||
        value > highest) {
        return std::nullopt;
    }
    return value;
}

std::string malformed(std::string_view name, std::string_view value, std::string_view why) {
    return std::string(name) + "=\"" + std::string(value) + "\": " + std::string(why);
}

std::optional<SourceSetting> parseSerial(std::string_view rest, std::string_view whole,
                                         std::string& error) {
    SourceSetting source;
    source.kind = SourceKind::Serial;
    const size_t at = rest.rfind('@');
    source.path = std::string(rest.substr(0, at));
    if (at != std::string_view::npos) {
        const auto baud = parseNumber<unsigned>(rest.substr(at + 1), 0,
                                                std::numeric_limits<unsigned>::max());
        if (!baud) {
            error = malformed(sourceVariable, whole, "the baud rate is not a number");
            return std::nullopt;
        }
        source.baud = *baud;
    }
    if (source.path.empty()) {
        error = malformed(sourceVariable, whole, "no device path");
        return std::nullopt;
    }
    return source;
}

std::optional<SourceSetting> parseTcp(std::string_view rest, std::string_view whole,
                                      std::string& error) {
    SourceSetting source;
    source.kind = SourceKind::Tcp;
    std::string_view host;
    std::string_view port;
    if (startsWith(rest, "[")) {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") {
            error = malformed(sourceVariable, whole, "expected tcp:[HOST]:PORT");
            return std::nullopt;
        }
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        const size_t colon = rest.find(':');
        const bool oneColon = colon != std::string_view::npos &&
                              rest.find(':', colon + 1) == std::string_view::npos;
        if (!oneColon) {
            error = malformed(sourceVariable, whole, "expected tcp:HOST:PORT");
            return std::nullopt;
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty()) {
        error = malformed(sourceVariable, whole, "no host");
        return std::nullopt;
    }
    if (!parseNumber<unsigned>(port, 1, 65535)) {
        error = malformed(sourceVariable, whole, "the port is not a number from 1 to 65535");
        return std::nullopt;
    }
    source.host = std::string(host);
    source.port = std::string(port);
    return source;
}

std::optional<ChunkSetting> parseChunking(std::string& error) {
    const std::string_view text = variable(chunkingVariable);
    ChunkSetting chunking;
    if (text.empty() || text == "lines") {
        return chunking;
    }
    if (startsWith(text, "bytes:")) {
        const auto size = parseNumber<size_t>(text.substr(6), 1, longestCut);
        if (!size) {
            error = malformed(chunkingVariable, text, "expected bytes:N with N from 1 to 65536");
            return std::nullopt;
        }
        chunking.mode = ChunkMode::Bytes;
        chunking.size = *size;
        return chunking;
    }
    if (startsWith(text, "random:")) {
        const auto seed = parseNumber<uint32_t>(text.substr(7), 0,
                                                std::numeric_limits<uint32_t>::max());
        if (!seed) {
            error = malformed(chunkingVariable, text, "expected random:SEED with a 32-bit SEED");
            return std::nullopt;
        }
        chunking.mode = ChunkMode::Random;
        chunking.seed = *seed;
        chunking.size = defaultRandomCut;
        const std::string_view longest = variable(chunkMaxVariable);
        if (!longest.empty()) {
            const auto size = parseNumber<size_t>(longest, 1, longestCut);
            if (!size) {
                error = malformed(chunkMaxVariable, longest, "expected a number from 1 to 65536");
                return std::nullopt;
            }
            chunking.size = *size;
        }
        return chunking;
    }
    error = malformed(chunkingVariable, text, "expected lines, bytes:N or random:SEED");
    return std::nullopt;
}

std::optional<Pace> parsePace(std::string& error) {
    const std::string_view text = variable(paceVariable);
    if (text.empty() || text == "fast") {
        return Pace::Fast;
    }
    if (text == "realtime") {
        return Pace::Realtime;
    }
    error = malformed(paceVariable, text, "expected fast or realtime");
    return std::nullopt;
}

std::optional<bool> parseSwitch(std::string_view name, std::string& error) {
    const std::string_view text = variable(name);
    if (text.empty() || text == "off") {
        return false;
    }
    if (text == "on") {
        return true;
    }
    error = malformed(name, text, "expected on or off");
    return std::nullopt;
}

std::optional<SourceSetting> parseSource(std::string_view text, std::string& error) {
    if (text.empty()) {
        error = std::string(sourceVariable) + " is not set";
        return std::nullopt;
    }
    if (startsWith(text, "serial:")) {
        return parseSerial(text.substr(7), text, error);
    }
    if (startsWith(text, "tcp:")) {
        return parseTcp(text.substr(4), text, error);
    }
    SourceSetting source;
    source.path = std::string(text);
    return source;
}

}  // namespace

std::optional<Settings> readSettings(std::string& error) {
    Settings settings;
    auto source = parseSource(variable(sourceVariable), error);
    if (!source) {
        return std::nullopt;
    }
    settings.source = std::move(*source);
    auto chunking = parseChunking(error);
    if (!chunking) {
        return std::nullopt;
    }
    settings.chunking = *chunking;
    auto pace = parsePace(error);
    if (!pace) {
        return std::nullopt;
    }
    settings.pace = *pace;
    const auto reconnect = parseSwitch(reconnectVariable, error);
    if (!reconnect) {
        return std::nullopt;
    }
    settings.reconnect = *reconnect;
    const auto emulateModem = parseSwitch(modemVariable, error);
    if (!emulateModem) {
        return std::nullopt;
    }
    settings.emulateModem = *emulateModem;
    return settings;
}

std::chrono::seconds Backoff::next() {
    const std::chrono::seconds now = next_;
    next_ = std::min(next_ * 2, longest);
    return now;
}

}  // namespace torven::positionlib
