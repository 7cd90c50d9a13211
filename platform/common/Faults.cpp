// Fault injection switches and live counts not owned by another file.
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
    internal::clearCreateInstanceFaults();
    internal::apartmentJoinFault.arm(0);
    setValueFault.arm(0);
    internal::taskMemAllocFault.arm(0);
    internal::bstrAllocFault.arm(0);
    internal::eventCreationFault.arm(0);
    internal::threadCreationFault.arm(0);
    internal::loadLibraryFault.arm(0);
    internal::getProcAddressFault.arm(0);
    internal::propertyStoreReadFault.arm(0);
    internal::propertyStoreWriteFault.arm(0);
    internal::classExtensionInitializeFault.arm(0);
}

bool faultsPending() {
    return internal::createInstanceFaultPending() || internal::setupApiFaultPending() ||
           internal::apartmentJoinFault.pending() || setValueFault.pending() ||
           internal::taskMemAllocFault.pending() ||
           internal::bstrAllocFault.pending() || internal::eventCreationFault.pending() ||
           internal::threadCreationFault.pending() || internal::loadLibraryFault.pending() ||
           internal::getProcAddressFault.pending() ||
           internal::propertyStoreReadFault.pending() ||
           internal::propertyStoreWriteFault.pending() ||
           internal::classExtensionInitializeFault.pending();
}

Outstanding outstanding() {
    return Outstanding{liveObjects.load(std::memory_order_relaxed),
                       internal::liveBstrs.load(std::memory_order_relaxed),
                       internal::liveTaskMemoryBlocks.load(std::memory_order_relaxed),
                       internal::liveHandles()};
}

void objectCreated() { liveObjects.fetch_add(1, std::memory_order_relaxed); }

void objectDestroyed() { liveObjects.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace standin
