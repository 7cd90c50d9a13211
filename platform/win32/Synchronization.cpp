// Handles, events and waits, and the idle wait built on them. One lock and one
// condition serve every object: a wait for several objects must test and take them at
// one instant, and the idle check must see every wait at once.
#include <platform/Kernel.h>
#include <standin/Faults.h>
#include <standin/Idle.h>

#include "FaultCounter.h"
#include "KernelObjects.h"

#include <chrono>
#include <condition_variable>
#include <new>
#include <unordered_map>
#include <utility>

namespace {

using standin::internal::KernelObject;
using standin::internal::ObjectRef;
using Kind = KernelObject::Kind;

// A wait in progress. It is linked into the kernel's list for as long as its thread is
// inside the wait call, so that the idle check can tell a wait about to wake from one
// still blocked.
struct Waiter {
    const ObjectRef* objects;
    DWORD count;
    bool all;
    Waiter* next;
};

struct Kernel {
    std::mutex lock;
    std::condition_variable changed;
    std::unordered_map<UINT_PTR, ObjectRef> handles;
    // Handle values are never reused, so a stale handle stays invalid instead of
    // naming whatever was opened after it was closed. They start clear of the small
    // integers a caller might pass by mistake and step by 4 as Windows' do.
    UINT_PTR nextHandle = 0x1004;
    Waiter* waiters = nullptr;
    long busyThreads = 0;  // threads whose ThreadState says busy, see Idle.h
};

// Never destroyed: detached threads may still wait or end while the process exits.
Kernel& kernel() {
    static Kernel* const instance = new Kernel;
    return *instance;
}

// Only its own thread touches it, and only with the kernel lock held, except where
// adoptStartingCount takes over a count made for it in advance.
struct ThreadState {
    bool busy = false;
    ~ThreadState();
};

thread_local ThreadState threadState;

ThreadState::~ThreadState() {
    if (busy) {
        Kernel& k = kernel();
        std::lock_guard<std::mutex> hold(k.lock);
        busy = false;
        --k.busyThreads;
        k.changed.notify_all();
    }
}

void leaveBusy(Kernel& k) {
    if (threadState.busy) {
        threadState.busy = false;
        --k.busyThreads;
        k.changed.notify_all();
    }
}

void becomeBusy(Kernel& k) {
    if (!threadState.busy) {
        threadState.busy = true;
        ++k.busyThreads;
    }
}

ObjectRef anyObjectOf(const Kernel& k, HANDLE handle) {
    const auto found = k.handles.find(reinterpret_cast<UINT_PTR>(handle));
    return found == k.handles.end() ? ObjectRef() : found->second;
}

// The index the wait would answer now, or its count while it must go on waiting.
DWORD satisfiedIndex(const Waiter& wait) {
    if (wait.all) {
        for (DWORD i = 0; i < wait.count; ++i) {
            if (!wait.objects[i]->signalled) {
                return wait.count;
            }
        }
        return 0;
    }
    for (DWORD i = 0; i < wait.count; ++i) {
        if (wait.objects[i]->signalled) {
            return i;
        }
    }
    return wait.count;
}

bool isSatisfied(const Waiter& wait) { return satisfiedIndex(wait) != wait.count; }

bool anyWaitSatisfied(const Kernel& k) {
    for (const Waiter* wait = k.waiters; wait != nullptr; wait = wait->next) {
        if (isSatisfied(*wait)) {
            return true;
        }
    }
    return false;
}

void unlink(Kernel& k, const Waiter& wait) {
    for (Waiter** link = &k.waiters; *link != nullptr; link = &(*link)->next) {
        if (*link == &wait) {
            *link = wait.next;
            return;
        }
    }
}

// Sleeps on the kernel condition until ready() holds or the timeout passes, and
// answers ready()'s last verdict, taken with the lock held.
template <typename Ready>
bool waitUntil(std::unique_lock<std::mutex>& hold, DWORD milliseconds, Ready ready) {
    Kernel& k = kernel();
    if (milliseconds == INFINITE) {
        k.changed.wait(hold, ready);
        return true;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return k.changed.wait_until(hold, deadline, ready);
}

DWORD failWait(DWORD error) {
    SetLastError(error);
    return WAIT_FAILED;
}

DWORD waitForObjects(DWORD count, const HANDLE* handles, bool all, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        return failWait(ERROR_INVALID_PARAMETER);
    }
    // Released after the lock is dropped, so that the last reference to an object
    // closed meanwhile is not let go under it.
    ObjectRef objects[MAXIMUM_WAIT_OBJECTS];
    Kernel& k = kernel();
    std::unique_lock<std::mutex> hold(k.lock);
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = anyObjectOf(k, handles[i]);
        if (!objects[i]) {
            return failWait(ERROR_INVALID_HANDLE);
        }
    }
    if (all) {
        for (DWORD i = 1; i < count; ++i) {
            for (DWORD j = 0; j < i; ++j) {
                if (objects[i] == objects[j]) {
                    return failWait(ERROR_INVALID_PARAMETER);
                }
            }
        }
    }

    leaveBusy(k);
    Waiter self{objects, count, all, k.waiters};
    k.waiters = &self;
    const bool woken = waitUntil(hold, milliseconds, [&self] { return isSatisfied(self); });
    unlink(k, self);
    if (!woken) {
        return WAIT_TIMEOUT;
    }

    const DWORD index = satisfiedIndex(self);
    const DWORD first = all ? 0 : index;
    const DWORD last = all ? count : index + 1;
    bool byEvent = false;
    for (DWORD i = first; i < last; ++i) {
        KernelObject& object = *objects[i];
        if (!object.manualReset) {
            object.signalled = false;
        }
        byEvent = byEvent || object.kind == Kind::event;
    }
    if (byEvent) {
        becomeBusy(k);
    } else {
        // A satisfied wait was holding idle off, and this thread does not take over.
        k.changed.notify_all();
    }
    return WAIT_OBJECT_0 + index;
}

BOOL changeEvent(HANDLE event, bool signalled) {
    Kernel& k = kernel();
    std::lock_guard<std::mutex> hold(k.lock);
    const ObjectRef object = standin::internal::objectOf(event, Kind::event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->signalled = signalled;
    // A reset can end a wait's claim on the event, which the idle check waits for.
    k.changed.notify_all();
    return TRUE;
}

}  // namespace

namespace standin::internal {

std::mutex& kernelLock() { return kernel().lock; }

void notifyKernelChanged() { kernel().changed.notify_all(); }

HANDLE openHandle(ObjectRef object) {
    Kernel& k = kernel();
    const UINT_PTR value = k.nextHandle;
    try {
        k.handles.emplace(value, std::move(object));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    k.nextHandle += 4;
    return reinterpret_cast<HANDLE>(value);
}

ObjectRef objectOf(HANDLE handle, KernelObject::Kind kind) {
    ObjectRef object = anyObjectOf(kernel(), handle);
    if (object && object->kind != kind) {
        object.reset();
    }
    return object;
}

void countStartingThread() { ++kernel().busyThreads; }

void uncountStartingThread() {
    Kernel& k = kernel();
    --k.busyThreads;
    k.changed.notify_all();
}

void adoptStartingCount() { threadState.busy = true; }

void endThread(KernelObject& thread, DWORD exitCode) {
    Kernel& k = kernel();
    std::lock_guard<std::mutex> hold(k.lock);
    thread.exitCode = exitCode;
    thread.signalled = true;
    if (threadState.busy) {
        threadState.busy = false;
        --k.busyThreads;
    }
    k.changed.notify_all();
}

long liveHandles() {
    Kernel& k = kernel();
    std::lock_guard<std::mutex> hold(k.lock);
    return static_cast<long>(k.handles.size());
}

}  // namespace standin::internal

TORVEN_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE object) {
    ObjectRef released;  // let go after the lock, like every last reference
    Kernel& k = kernel();
    std::lock_guard<std::mutex> hold(k.lock);
    const auto found = k.handles.find(reinterpret_cast<UINT_PTR>(object));
    if (found == k.handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    released = std::move(found->second);
    k.handles.erase(found);
    return TRUE;
}

TORVEN_PLATFORM_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES /*attributes*/,
                                               BOOL manualReset, BOOL initialState,
                                               LPCWSTR name) {
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (standin::internal::strikes(standin::Fault::eventCreation)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ObjectRef event;
    try {
        event = std::make_shared<KernelObject>(Kind::event);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    event->manualReset = manualReset != FALSE;
    event->signalled = initialState != FALSE;
    std::lock_guard<std::mutex> hold(kernel().lock);
    return standin::internal::openHandle(std::move(event));
}

TORVEN_PLATFORM_API BOOL WINAPI SetEvent(HANDLE event) { return changeEvent(event, true); }

TORVEN_PLATFORM_API BOOL WINAPI ResetEvent(HANDLE event) { return changeEvent(event, false); }

TORVEN_PLATFORM_API DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return waitForObjects(1, &object, false, milliseconds);
}

TORVEN_PLATFORM_API DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* objects,
                                                        BOOL waitAll, DWORD milliseconds) {
    return waitForObjects(count, objects, waitAll != FALSE, milliseconds);
}

TORVEN_PLATFORM_API DWORD WINAPI WaitForMultipleObjectsEx(DWORD count, const HANDLE* objects,
                                                          BOOL waitAll, DWORD milliseconds,
                                                          BOOL /*alertable*/) {
    return waitForObjects(count, objects, waitAll != FALSE, milliseconds);
}

namespace standin {

bool waitUntilIdle(DWORD timeoutMs) {
    Kernel& k = kernel();
    std::unique_lock<std::mutex> hold(k.lock);
    leaveBusy(k);
    return waitUntil(hold, timeoutMs,
                     [&k] { return k.busyThreads == 0 && !anyWaitSatisfied(k); });
}

}  // namespace standin
