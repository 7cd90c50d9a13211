// Kept apart from the tests that use it: inlined into them, the replacements below
// would show the compiler a free of what operator new returned.
#include "AllocationFaults.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> allocationsBeforeFailure{0};

}  // namespace

void* operator new(std::size_t size) {
    if (allocationsBeforeFailure.load() > 0 && --allocationsBeforeFailure == 0) {
        throw std::bad_alloc();
    }
    void* const block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
// The nothrow forms fail the same way, by returning null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace torven::testing {

void failAllocation(long nth) noexcept { allocationsBeforeFailure = nth; }

bool disarmAllocationFailure() noexcept { return allocationsBeforeFailure.exchange(0) == 0; }

}  // namespace torven::testing
