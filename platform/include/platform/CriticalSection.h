// Owning and scoped wrappers over a CRITICAL_SECTION.
#pragma once

#include <platform/Kernel.h>

namespace torven {

// A recursive lock that lives exactly as long as its owner.
class CriticalSection {
public:
    CriticalSection() noexcept { InitializeCriticalSection(&section); }
    ~CriticalSection() { DeleteCriticalSection(&section); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter() noexcept { EnterCriticalSection(&section); }
    void leave() noexcept { LeaveCriticalSection(&section); }

private:
    CRITICAL_SECTION section;
};

// Holds the lock from construction to the end of the scope.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& section) noexcept : held(section) {
        held.enter();
    }
    ~CriticalSectionLock() { held.leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection& held;
};

}  // namespace torven
