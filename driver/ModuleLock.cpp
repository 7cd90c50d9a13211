#include "driver/ModuleLock.h"

#include <atomic>

namespace torven {
namespace {

std::atomic<LONG> moduleLocks{0};

}  // namespace

void lockModule() noexcept { moduleLocks.fetch_add(1, std::memory_order_relaxed); }

// Release order, so that whoever sees the count reach zero also sees everything the
// last holder did before giving its lock back.
void unlockModule() noexcept { moduleLocks.fetch_sub(1, std::memory_order_acq_rel); }

LONG moduleLockCount() noexcept { return moduleLocks.load(std::memory_order_acquire); }

}  // namespace torven
