// How a run ends: the replay finished, or the user interrupted it (SIGINT, SIGTERM,
// SIGHUP).
//
// Made first in main, before any thread: the signals, blocked since the process
// started (Startup.cpp) and so in every thread, are read from a descriptor instead, so that Ctrl-C ends the run through the same
// orderly shutdown as the end of a replay. Once one has been taken, a second Ctrl-C
// ends the process at once.
#pragma once

#include <chrono>
#include <optional>

namespace sim {

class Shutdown {
public:
    enum class Reason { Finished, Interrupted };

    Shutdown();
    ~Shutdown();
    Shutdown(const Shutdown&) = delete;
    Shutdown& operator=(const Shutdown&) = delete;

    // From any thread.
    void notifyFinished() noexcept;
    // Waits for either; wait(false) waits for an interruption only.
    Reason wait(bool orFinished = true);
    // wait(), for this long at most: nothing when neither came.
    std::optional<Reason> waitWithin(std::chrono::milliseconds longest);
    // Waits until the descriptor is readable (true) or for an interruption (false).
    bool waitFor(int ready);
    // Whether an interruption has come and not been taken yet.
    bool interruptionPending() const;
    // Readable while an interruption is pending, for another wait to watch; never to
    // be read from.
    int interruptions() const { return signals; }

private:
    // Polls the signals and, if it is not negative, other; true when other is
    // readable first.
    bool waitForEither(int other, int timeoutMs = -1, bool* timedOut = nullptr);

    int signals = -1;
    int finished = -1;
};

}  // namespace sim
