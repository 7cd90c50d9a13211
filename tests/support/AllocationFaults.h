// Allocation failures on demand. A program that links AllocationFaults.cpp has every
// allocation go through its operator new, which can be made to throw std::bad_alloc
// (or, for the nothrow forms, return null).
#pragma once

namespace torven::testing {

// The nth allocation from now, on any thread, throws std::bad_alloc; 0 fails none.
void failAllocation(long nth) noexcept;

// Disarms the failure; true when it struck.
bool disarmAllocationFailure() noexcept;

}  // namespace torven::testing
