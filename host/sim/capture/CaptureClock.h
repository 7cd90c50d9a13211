// A replay dated by its capture: the platform's clock follows the times of the
// sentences as they are delivered, so that every report carries the capture's own
// date, however long ago it was recorded.
//
// The feed reads the text ahead of the position library. It finds the first RMC
// (date and time) before anything is delivered and starts the clock there, then
// works out, for each delivery it cuts, what the clock should show while the driver
// reads it: the time of the last timed sentence that ends in it, put on the date of
// the last RMC or ZDA, or on the day before or after, whichever is nearest the clock.
// The lockstep hook sets that instant after the delivery before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sim {

// FILETIME ticks: 100 ns since 1601-01-01 UTC.
using Ticks = std::uint64_t;

// The times the sentences of a text carry, read line by line as the text comes.
// Only sentences whose checksum holds count.
class SentenceTimes {
public:
    // Reads the sentences that end in this text; returns the instant the last timed
    // one gives, if one does and a date is known.
    std::optional<Ticks> push(std::string_view text);
    // At the end of the text: its last line, if it has no line end.
    std::optional<Ticks> finish();

    // Where the clock stands: the first RMC's instant, before the text is read again
    // from its start.
    void startAt(Ticks instant) { now = instant; }
    std::optional<Ticks> firstRmc() const { return firstDated; }

private:
    std::optional<Ticks> line(std::string_view text);
    std::optional<Ticks> sentence(std::string_view text);

    std::string partial;
    std::optional<Ticks> now;
    std::optional<Ticks> firstDated;
};

// The instants the feed has worked out, by delivery, for the hook to apply.
class CaptureClock {
public:
    // Ends the capture's time: the machine's clock again.
    ~CaptureClock();

    // The clock before the first delivery; on the feed's thread.
    void start(Ticks instant);
    // What the clock shows from this delivery (counted from 0) on.
    void at(std::size_t delivery, Ticks instant);
    // Before this delivery: sets the latest instant noted for it or one before.
    void before(std::size_t delivery);

private:
    std::mutex lock;
    std::deque<std::pair<std::size_t, Ticks>> pending;
    bool started = false;
};

}  // namespace sim
