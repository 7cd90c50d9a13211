// Windows: the fault switches and live counts of the framework's own objects. The
// Win32 side is the system's, so its failures (task memory, BSTRs, kernel objects,
// the loader, activation) cannot be armed here, and its allocations are not counted:
// Outstanding holds the live objects of this library's classes, the other counts 0.
#include <standin/Faults.h>

#include "FaultCounter.h"

namespace {

standin::internal::FaultCountdown setValueFault;
std::atomic<long> liveObjects{0};

}  // namespace

namespace standin {

void failSetValue(unsigned nth) { setValueFault.arm(nth); }

void failPropertyStoreRead(unsigned nth) { internal::propertyStoreReadFault.arm(nth); }

void failPropertyStoreWrite(unsigned nth) { internal::propertyStoreWriteFault.arm(nth); }

bool setValueShouldFail() { return setValueFault.fires(); }

void clearFaults() {
    setValueFault.arm(0);
    internal::propertyStoreReadFault.arm(0);
    internal::propertyStoreWriteFault.arm(0);
    internal::classExtensionInitializeFault.arm(0);
}

bool faultsPending() {
    return setValueFault.pending() || internal::propertyStoreReadFault.pending() ||
           internal::propertyStoreWriteFault.pending() ||
           internal::classExtensionInitializeFault.pending();
}

Outstanding outstanding() {
    return Outstanding{liveObjects.load(std::memory_order_relaxed), 0, 0, 0};
}

void objectCreated() { liveObjects.fetch_add(1, std::memory_order_relaxed); }

void objectDestroyed() { liveObjects.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace standin
