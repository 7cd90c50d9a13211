// Windows: the stop signal as a flag and a condition. The delivery thread reads a
// capture file or pipe with blocking reads, so a stop is seen between reads and ends
// the pace's sleeps and the wait for the end at once.
#include "StopSignal.h"

#include <condition_variable>
#include <mutex>

namespace torven::positionlib {
namespace {

// One for every signal: a raise wakes all waiters, each of which looks at its own.
std::mutex& signalLock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

std::condition_variable& signalRaised() {
    static std::condition_variable* const raised = new std::condition_variable;
    return *raised;
}

}  // namespace

bool StopSignal::open(std::string& /*error*/) { return true; }

void StopSignal::raise() noexcept {
    {
        std::lock_guard<std::mutex> hold(signalLock());
        raised_.store(true, std::memory_order_release);
    }
    signalRaised().notify_all();
}

StopSignal::Wake StopSignal::waitReadable(int /*fd*/) const noexcept {
    return raised() ? Wake::Stopped : Wake::Ready;
}

StopSignal::Wake StopSignal::sleepFor(std::chrono::milliseconds duration) const noexcept {
    return wait(-1, duration, false);
}

void StopSignal::waitRaised() const noexcept { wait(-1, std::chrono::milliseconds(0), true); }

StopSignal::Wake StopSignal::wait(int /*fd*/, std::chrono::milliseconds timeout,
                                  bool forever) const noexcept {
    std::unique_lock<std::mutex> hold(signalLock());
    const auto isRaised = [this] { return raised(); };
    if (forever) {
        signalRaised().wait(hold, isRaised);
        return Wake::Stopped;
    }
    return signalRaised().wait_for(hold, timeout, isRaised) ? Wake::Stopped : Wake::TimedOut;
}

}  // namespace torven::positionlib
