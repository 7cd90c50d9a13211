// State shared between the stand-in's COM files: armed failures and live counts.
// Everything here is constant-initialised, so a class that allocates from a static
// initialiser in another file still finds it ready.
#pragma once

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

extern FaultCountdown apartmentJoinFault;
extern FaultCountdown taskMemAllocFault;
extern FaultCountdown bstrAllocFault;
extern std::atomic<long> liveTaskMemoryBlocks;
extern std::atomic<long> liveBstrs;

// Disarms every class armed with failCreateInstance.
void clearCreateInstanceFaults();
// Whether a class armed with failCreateInstance has yet to see its failing call.
bool createInstanceFaultPending();
// Whether the setup API's armed failure has yet to strike.
bool setupApiFaultPending();

// The kernel objects' and the loader's.
extern FaultCountdown eventCreationFault;
extern FaultCountdown threadCreationFault;
extern FaultCountdown loadLibraryFault;
extern FaultCountdown getProcAddressFault;
long liveHandles();

// The sensor class extension's Initialize.
extern FaultCountdown classExtensionInitializeFault;

// The framework's named property store.
extern FaultCountdown propertyStoreReadFault;
extern FaultCountdown propertyStoreWriteFault;

}  // namespace standin::internal
