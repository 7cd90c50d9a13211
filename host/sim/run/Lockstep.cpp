#include "run/Lockstep.h"

#include "sinks/TerminalLine.h"

#include <standin/Idle.h>

#include <cstdio>
#include <exception>

namespace sim {
namespace {

// Far beyond what one delivery takes, even under the sanitizers.
constexpr DWORD idleTimeoutMs = 10000;

}  // namespace

Lockstep::Lockstep(Recorder& to, std::function<void()> pollFields, std::function<void()> onFinished)
    : recorder(to), poll(std::move(pollFields)), finished(std::move(onFinished)) {}

void Lockstep::hook(void* context) noexcept {
    try {
        static_cast<Lockstep*>(context)->afterDelivery();
    } catch (const std::exception& failure) {
        warn("torven-sim: after a delivery: %s\n", failure.what());
    }
}

void Lockstep::openGate() {
    {
        std::lock_guard<std::mutex> hold(lock);
        gateOpen = true;
    }
    gateOpened.notify_all();
}

void Lockstep::close() {
    std::unique_lock<std::mutex> hold(lock);
    closed = true;
    gateOpened.notify_all();
    runningEnded.wait(hold, [this] { return !running; });
}

void Lockstep::expect(std::size_t total) {
    std::unique_lock<std::mutex> hold(lock);
    expected = total;
    finishIfDone(hold);
}

void Lockstep::afterDelivery() {
    {
        std::unique_lock<std::mutex> hold(lock);
        gateOpened.wait(hold, [this] { return gateOpen || closed; });
        if (closed) {
            ++delivered;
            return;
        }
        running = true;
    }
    // Counted and let go however the work below ends.
    struct Leave {
        Lockstep& lockstep;
        ~Leave() {
            const std::size_t next = ++lockstep.delivered;
            if (lockstep.beforeNext) {
                lockstep.beforeNext(next);
            }
            std::unique_lock<std::mutex> hold(lockstep.lock);
            lockstep.running = false;
            lockstep.runningEnded.notify_all();
            lockstep.finishIfDone(hold);
        }
    } leave{*this};
    if (!standin::waitUntilIdle(idleTimeoutMs) && !warned) {
        warned = true;
        warn(
                     "torven-sim: the driver was still busy %u s after a delivery; events "
                     "may be printed late\n",
                     static_cast<unsigned>(idleTimeoutMs / 1000));
    }
    recorder.flush();
    if (poll) {
        poll();
    }
}

void Lockstep::finishIfDone(std::unique_lock<std::mutex>& held) {
    if (done || !expected || delivered.load() < *expected) {
        return;
    }
    done = true;
    held.unlock();
    finished();
}

}  // namespace sim
