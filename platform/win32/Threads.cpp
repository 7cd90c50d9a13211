// Threads over detached POSIX threads. Nothing joins them: a thread's end is seen
// through its object, which it signals as its routine returns.
#include <platform/Kernel.h>
#include <standin/Faults.h>

#include "FaultCounter.h"
#include "KernelObjects.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

namespace {

using standin::internal::KernelObject;
using standin::internal::ObjectRef;

std::atomic<DWORD> nextThreadId{1};
thread_local DWORD currentThreadId = 0;

DWORD newThreadId() { return nextThreadId.fetch_add(1, std::memory_order_relaxed); }

// What a new thread needs; it owns this from the moment it runs.
struct Launch {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    DWORD id;
    ObjectRef self;
};

void* runThread(void* argument) {
    const std::unique_ptr<Launch> launch(static_cast<Launch*>(argument));
    standin::internal::adoptStartingCount();
    currentThreadId = launch->id;
    const DWORD exitCode = launch->routine(launch->parameter);
    standin::internal::endThread(*launch->self, exitCode);
    return nullptr;
}

HANDLE failCreation(DWORD error) {
    SetLastError(error);
    return nullptr;
}

// Detached, with at least the requested stack. False when the attributes cannot be
// had.
bool prepareAttributes(pthread_attr_t& attributes, SIZE_T stackSize) {
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    size_t current = 0;
    bool prepared = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                    pthread_attr_getstacksize(&attributes, &current) == 0;
    if (prepared && stackSize > current) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        prepared = stackSize <= SIZE_MAX - page &&
                   pthread_attr_setstacksize(&attributes,
                                             (stackSize + page - 1) / page * page) == 0;
    }
    if (!prepared) {
        pthread_attr_destroy(&attributes);
    }
    return prepared;
}

}  // namespace

TORVEN_PLATFORM_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES /*attributes*/,
                                               SIZE_T stackSize,
                                               LPTHREAD_START_ROUTINE startAddress,
                                               LPVOID parameter, DWORD creationFlags,
                                               LPDWORD threadId) {
    if (startAddress == nullptr) {
        return failCreation(ERROR_INVALID_PARAMETER);
    }
    if ((creationFlags & CREATE_SUSPENDED) != 0) {
        return failCreation(ERROR_NOT_SUPPORTED);
    }
    if (standin::internal::strikes(standin::Fault::threadCreation)) {
        return failCreation(ERROR_NOT_ENOUGH_MEMORY);
    }

    std::unique_ptr<Launch> launch;
    try {
        auto thread = std::make_shared<KernelObject>(KernelObject::Kind::thread);
        thread->manualReset = true;
        launch.reset(new Launch{startAddress, parameter, newThreadId(), std::move(thread)});
    } catch (const std::bad_alloc&) {
        return failCreation(ERROR_NOT_ENOUGH_MEMORY);
    }
    pthread_attr_t attributes;
    if (!prepareAttributes(attributes, stackSize)) {
        return failCreation(ERROR_NOT_ENOUGH_MEMORY);
    }

    HANDLE handle = nullptr;
    {
        std::lock_guard<std::mutex> hold(standin::internal::kernelLock());
        handle = standin::internal::openHandle(launch->self);
        if (handle != nullptr) {
            standin::internal::countStartingThread();
        }
    }
    if (handle == nullptr) {
        pthread_attr_destroy(&attributes);
        return nullptr;
    }
    // Written before the thread runs, so that a thread reading the id from memory its
    // creator handed it finds it there.
    if (threadId != nullptr) {
        *threadId = launch->id;
    }
    pthread_t thread;
    const int started = pthread_create(&thread, &attributes, runThread, launch.get());
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        {
            std::lock_guard<std::mutex> hold(standin::internal::kernelLock());
            standin::internal::uncountStartingThread();
        }
        CloseHandle(handle);
        return failCreation(ERROR_NOT_ENOUGH_MEMORY);
    }
    launch.release();  // the thread owns it now
    return handle;
}

TORVEN_PLATFORM_API BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    std::lock_guard<std::mutex> hold(standin::internal::kernelLock());
    const ObjectRef object = standin::internal::objectOf(thread, KernelObject::Kind::thread);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = object->exitCode;
    return TRUE;
}

TORVEN_PLATFORM_API DWORD WINAPI GetCurrentThreadId(void) {
    if (currentThreadId == 0) {
        currentThreadId = newThreadId();
    }
    return currentThreadId;
}

TORVEN_PLATFORM_API void WINAPI Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(24));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
