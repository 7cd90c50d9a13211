// The position library's delivery hook: after each delivery it waits until the
// driver is idle, that is until the event worker has posted whatever the delivery
// caused, then writes those events, reads the data fields for --poll, and counts
// the delivery.
//
// What that promises: the same output on every run, and under every cutting, as
// long as each delivery ends at a fix or before one: cut by line (one sentence a
// line), or in pieces shorter than any sentence. A delivery that holds the end of a
// $PZXFI and a whole later sentence may give either report: the worker fills the
// report while the rest of the delivery is still being stored, so it carries that
// sentence's values or not, depending on when it copies them (a report carries the
// values current when it is filled); two fixes in one delivery may make one report.
//
// The hook holds the first delivery until the gate opens, once the client has read
// the properties and subscribed.
#pragma once

#include "run/Recorder.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace sim {

class Lockstep {
public:
    // poll may be empty; finished runs once, on the delivery thread or in expect(),
    // when the expected number of deliveries is reached.
    Lockstep(Recorder& recorder, std::function<void()> poll, std::function<void()> finished);

    // For LocationHelperSetDeliveryHook, with this object as the context.
    static void hook(void* context) noexcept;

    void openGate();
    // Before the library is stopped: waits for a hook under way, and lets every later
    // one return at once, so that a stop never waits for an idle driver whose queue
    // is itself waiting for the stop. Events of later deliveries stay held.
    void close();
    // The number of deliveries the whole capture makes, once it is known.
    void expect(std::size_t total);
    std::size_t deliveries() const { return delivered.load(); }
    // Runs on the delivery thread at the end of each hook, with the number of the
    // delivery that comes next (from 0), before it comes. Set before the gate opens.
    void setBeforeNext(std::function<void(std::size_t next)> callback) {
        beforeNext = std::move(callback);
    }

private:
    void afterDelivery();
    void finishIfDone(std::unique_lock<std::mutex>& held);

    Recorder& recorder;
    const std::function<void()> poll;
    const std::function<void()> finished;
    std::function<void(std::size_t)> beforeNext;

    std::mutex lock;  // the gate, the expected count and whether finished has run
    std::condition_variable gateOpened;
    bool gateOpen = false;
    bool closed = false;
    bool running = false;  // a hook is between the gate and its end
    std::condition_variable runningEnded;
    std::optional<std::size_t> expected;
    bool done = false;
    std::atomic<std::size_t> delivered{0};
    bool warned = false;  // delivery thread only
};

}  // namespace sim
