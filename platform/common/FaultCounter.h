// State shared between the stand-in's COM files: armed failures and live counts.
// Everything here is constant-initialised, so a class that allocates from a static
// initialiser in another file still finds it ready.
#pragma once

#include <standin/FaultList.h>

#include <atomic>

namespace standin::internal {

// One armed failure: the nth call to fires() from arming returns true, every other
// call false. Safe to arm and to fire from any thread; with several threads racing,
// exactly one of them sees the armed call.
class FaultCountdown {
public:
    constexpr FaultCountdown() = default;

    void arm(unsigned nth) { remaining_.store(nth, std::memory_order_relaxed); }

    bool fires() {
        unsigned current = remaining_.load(std::memory_order_relaxed);
        while (current != 0) {
            if (remaining_.compare_exchange_weak(current, current - 1,
                                                 std::memory_order_relaxed)) {
                return current == 1;
            }
        }
        return false;
    }

    // Armed and not yet struck.
    bool pending() const { return remaining_.load(std::memory_order_relaxed) != 0; }

private:
    std::atomic<unsigned> remaining_{0};
};

// The countdown of each failure in standin::Fault, defined with the rest of the
// table in Faults.cpp.
FaultCountdown& countdown(Fault fault);
// Whether the nth call armed for this failure is the present one.
inline bool strikes(Fault fault) { return countdown(fault).fires(); }

#ifndef _WIN32
extern std::atomic<long> liveTaskMemoryBlocks;
extern std::atomic<long> liveBstrs;
long liveHandles();

// Disarms every class armed with failCreateInstance.
void clearCreateInstanceFaults();
// Whether a class armed with failCreateInstance has yet to see its failing call.
bool createInstanceFaultPending();
#endif

}  // namespace standin::internal
