// The module lock count: while it is above zero the module must stay loaded.
//
// Every live driver, device, queue and sensor object holds one lock from its
// construction to its destruction, and the class object's LockServer adds and
// removes them on the host's behalf.
#pragma once

#include <platform/Kernel.h>

namespace torven {

void lockModule() noexcept;
void unlockModule() noexcept;
LONG moduleLockCount() noexcept;

// One module lock held for the owner's life.
class ModuleLock {
public:
    ModuleLock() noexcept { lockModule(); }
    ~ModuleLock() { unlockModule(); }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;
};

}  // namespace torven
