// The driver's trace messages: printed on standard error for --trace, and watched
// in every run, so that a failure can say what went wrong and the summary can say
// how many sentences the driver framed.
#pragma once

#include "cli/Options.h"
#include "run/ReadTrace.h"

#include "driver/Tracing.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace sim {

class TraceRelay {
public:
    explicit TraceRelay(std::optional<TraceLevel> printed);
    // Takes the listener away and disables the provider.
    ~TraceRelay();
    TraceRelay(const TraceRelay&) = delete;
    TraceRelay& operator=(const TraceRelay&) = delete;

    // Once the module is loaded: it registers its provider as it attaches. False when
    // it has none.
    bool enable();
    // Whether the driver's traces are watched: the counts below mean something.
    bool counting() const { return enabled; }

    // Whether the driver wrote this error message.
    bool saw(ReadTrace message) const;
    // The first argument of that message's first time, when it had a 32-bit one (an
    // HRESULT, say).
    std::optional<LONG> valueOf(ReadTrace message) const;
    // The sentences the driver has framed: text from a "$" to its line end.
    std::size_t framedSentences() const { return framed.load(); }
    // Of those: the modem's $PZXFI, the only one the driver reports fixes from, and
    // those of a talker other than GP (and not proprietary), which it does not read.
    std::size_t fixSentences() const { return proprietaryFixes.load(); }
    std::size_t otherTalkerSentences() const { return otherTalkers.load(); }
    // Of those: the ones whose checksum did not hold, which the driver dropped.
    std::size_t checksumFailures() const { return badChecksums.load(); }

private:
    struct Seen {
        torven::TraceUnit unit;
        USHORT number;
        std::optional<LONG> value;
    };

    const std::optional<TraceLevel> printed;
    bool enabled = false;
    mutable std::mutex lock;
    std::vector<Seen> errors;  // each once
    std::atomic<std::size_t> framed{0};
    std::atomic<std::size_t> proprietaryFixes{0};
    std::atomic<std::size_t> otherTalkers{0};
    std::atomic<std::size_t> badChecksums{0};
};

}  // namespace sim
