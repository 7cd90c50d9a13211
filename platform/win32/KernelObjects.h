// Kernel objects shared by the event and thread files: the objects, the handle table
// and the bookkeeping behind standin::waitUntilIdle.
#pragma once

#include <platform/Kernel.h>

#include <memory>
#include <mutex>

namespace standin::internal {

// An event or a thread. Everything but kind is guarded by kernelLock().
struct KernelObject {
    enum class Kind { event, thread };

    explicit KernelObject(Kind objectKind) noexcept : kind(objectKind) {}

    const Kind kind;
    bool signalled = false;
    // A thread, once ended, stays signalled for every waiter, as a manual-reset
    // event does.
    bool manualReset = false;
    DWORD exitCode = STILL_ACTIVE;  // threads only
};

// Held by each open handle and by a running thread for its own object, so that an
// object lives until both are gone.
using ObjectRef = std::shared_ptr<KernelObject>;

// One lock over every object, the handle table and the waits: a wait for several
// objects must see and change them all at one instant.
std::mutex& kernelLock();

// Wakes every waiter to look again; call after changing an object's state.
void notifyKernelChanged();

// With kernelLock() held. Null, with ERROR_NOT_ENOUGH_MEMORY set, when the table
// cannot grow.
HANDLE openHandle(ObjectRef object);

// With kernelLock() held. Null when the handle is not open or names another kind.
ObjectRef objectOf(HANDLE handle, KernelObject::Kind kind);

// Idle accounting for a thread made by CreateThread: it counts as running from its
// creation (countStartingThread, with kernelLock() held; undone by
// uncountStartingThread if the thread could not be started) ...
void countStartingThread();
void uncountStartingThread();
// ... which the new thread takes over as its first act ...
void adoptStartingCount();
// ... until its first wait, or until it ends: endThread records the exit code,
// signals the thread object and drops the thread from the count in one step.
void endThread(KernelObject& thread, DWORD exitCode);

}  // namespace standin::internal
