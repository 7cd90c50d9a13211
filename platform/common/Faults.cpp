// The table of armed failures, and the live counts not owned by another file.
//
// On Windows the Win32 side is the system's, so its failures cannot be armed and its
// allocations are not counted: Outstanding holds the live objects of the framework
// library's classes, the other counts 0.
#include <standin/Faults.h>

#include "FaultCounter.h"

#include <cstddef>

namespace {

constexpr std::size_t faultCount = static_cast<std::size_t>(standin::Fault::count);

standin::internal::FaultCountdown countdowns[faultCount];
std::atomic<long> liveObjects{0};

}  // namespace

namespace standin {

namespace internal {

FaultCountdown& countdown(Fault fault) { return countdowns[static_cast<std::size_t>(fault)]; }

}  // namespace internal

void fail(Fault fault, unsigned nth) { internal::countdown(fault).arm(nth); }

const char* faultName(Fault fault) {
    switch (fault) {
#ifndef _WIN32
    case Fault::apartmentJoin:
        return "apartment join";
    case Fault::taskMemAlloc:
        return "task memory";
    case Fault::bstrAlloc:
        return "string allocation";
    case Fault::eventCreation:
        return "event creation";
    case Fault::threadCreation:
        return "thread creation";
    case Fault::loadLibrary:
        return "library load";
    case Fault::getProcAddress:
        return "export lookup";
    case Fault::setupApiCall:
        return "setup API call";
#endif
    case Fault::setValue:
        return "container write";
    case Fault::propertyStoreRead:
        return "property store read";
    case Fault::propertyStoreWrite:
        return "property store write";
    case Fault::classExtensionInitialize:
        return "class extension binding";
    case Fault::count:
        break;
    }
    return "no failure";
}

bool setValueShouldFail() { return internal::strikes(Fault::setValue); }

void clearFaults() {
    for (internal::FaultCountdown& each : countdowns) {
        each.arm(0);
    }
#ifndef _WIN32
    internal::clearCreateInstanceFaults();
#endif
}

bool faultsPending() {
    for (const internal::FaultCountdown& each : countdowns) {
        if (each.pending()) {
            return true;
        }
    }
#ifndef _WIN32
    return internal::createInstanceFaultPending();
#else
    return false;
#endif
}

Outstanding outstanding() {
#ifndef _WIN32
    return Outstanding{liveObjects.load(std::memory_order_relaxed),
                       internal::liveBstrs.load(std::memory_order_relaxed),
                       internal::liveTaskMemoryBlocks.load(std::memory_order_relaxed),
                       internal::liveHandles()};
#else
    return Outstanding{liveObjects.load(std::memory_order_relaxed), 0, 0, 0};
#endif
}

void objectCreated() { liveObjects.fetch_add(1, std::memory_order_relaxed); }

void objectDestroyed() { liveObjects.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace standin
