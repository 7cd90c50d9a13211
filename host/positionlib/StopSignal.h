// The delivery thread's stop request. Every wait of that thread (for input, for the
// pace, for the end) is a poll that also watches this signal, so a stop interrupts
// whatever the thread is waiting for.
#pragma once

#include "UniqueFd.h"

#include <atomic>
#include <chrono>
#include <string>

namespace torven::positionlib {

class StopSignal {
public:
    enum class Wake { Ready, Stopped, TimedOut, Failed };

    bool open(std::string& error);

    // Safe from any thread, any number of times.
    void raise() noexcept;
    bool raised() const noexcept { return raised_.load(std::memory_order_acquire); }
    // Readable once raised, for a wait of another kind to watch.
    int descriptor() const noexcept { return readEnd_.get(); }

    // Until fd is readable (or at its end, or in error), or the signal is raised.
    Wake waitReadable(int fd) const noexcept;
    // Wake::TimedOut when the time passed without a stop.
    Wake sleepFor(std::chrono::milliseconds duration) const noexcept;
    void waitRaised() const noexcept;

private:
    Wake wait(int fd, std::chrono::milliseconds timeout, bool forever) const noexcept;

    std::atomic<bool> raised_{false};
    UniqueFd readEnd_;
    UniqueFd writeEnd_;
};

}  // namespace torven::positionlib
