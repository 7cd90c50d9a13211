#include "system/windows/ImportHooks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace sim::windows {
namespace {

// ---- The system's functions, called after the count is kept ----

template <typename Function>
Function systemFunction(const char* name) {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(kernel, name)));
}

using CreateEventWFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
using EventFn = BOOL(WINAPI*)(HANDLE);
using WaitOneFn = DWORD(WINAPI*)(HANDLE, DWORD);
using WaitOneExFn = DWORD(WINAPI*)(HANDLE, DWORD, BOOL);
using WaitManyFn = DWORD(WINAPI*)(DWORD, const HANDLE*, BOOL, DWORD);
using WaitManyExFn = DWORD(WINAPI*)(DWORD, const HANDLE*, BOOL, DWORD, BOOL);
using CreateThreadFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                                       LPVOID, DWORD, LPDWORD);
using SystemTimeFn = void(WINAPI*)(LPSYSTEMTIME);
using FileTimeFn = void(WINAPI*)(LPFILETIME);

struct System {
    CreateEventWFn createEventW = systemFunction<CreateEventWFn>("CreateEventW");
    EventFn setEvent = systemFunction<EventFn>("SetEvent");
    EventFn resetEvent = systemFunction<EventFn>("ResetEvent");
    EventFn closeHandle = systemFunction<EventFn>("CloseHandle");
    WaitManyExFn waitMany = systemFunction<WaitManyExFn>("WaitForMultipleObjectsEx");
    CreateThreadFn createThread = systemFunction<CreateThreadFn>("CreateThread");
    SystemTimeFn getSystemTime = systemFunction<SystemTimeFn>("GetSystemTime");
    FileTimeFn getSystemTimeAsFileTime = systemFunction<FileTimeFn>("GetSystemTimeAsFileTime");
};

const System& system() {
    static const System* const functions = new System;
    return *functions;
}

// ---- The counts ----

struct EventState {
    bool manualReset;
    bool signalled;  // set and not yet taken, as far as the counted calls tell
};

struct Waiter {
    const HANDLE* handles;
    DWORD count;
    bool all;
};

struct Counts {
    std::mutex lock;
    std::condition_variable changed;
    std::unordered_map<HANDLE, EventState> events;
    std::unordered_set<HANDLE> threads;
    std::unordered_set<const Waiter*> waiters;
    long busyThreads = 0;
};

// Never destroyed: the module's threads may still end while the process exits.
Counts& counts() {
    static Counts* const instance = new Counts;
    return *instance;
}

thread_local bool threadBusy = false;

void leaveBusy(Counts& c) {
    if (threadBusy) {
        threadBusy = false;
        --c.busyThreads;
        c.changed.notify_all();
    }
}

bool signalled(const Counts& c, HANDLE handle) {
    const auto found = c.events.find(handle);
    return found != c.events.end() && found->second.signalled;
}

bool satisfied(const Counts& c, const Waiter& wait) {
    if (wait.all) {
        for (DWORD i = 0; i < wait.count; ++i) {
            if (!signalled(c, wait.handles[i])) {
                return false;
            }
        }
        return true;
    }
    for (DWORD i = 0; i < wait.count; ++i) {
        if (signalled(c, wait.handles[i])) {
            return true;
        }
    }
    return false;
}

bool idle(const Counts& c) {
    if (c.busyThreads != 0) {
        return false;
    }
    for (const Waiter* wait : c.waiters) {
        if (satisfied(c, *wait)) {
            return false;
        }
    }
    return true;
}

// Takes an auto-reset event the wait was answered with; true when an event of the
// counted modules answered it, which makes the thread busy. Called with the lock
// held, after the system's wait took the event's set: a SetEvent between that and
// this (the system's wait holds no lock) has set it again, so the shadow is what the
// system says now, asked with a wait that does not block and whose take is given
// back.
bool take(Counts& c, HANDLE handle) {
    const auto found = c.events.find(handle);
    if (found == c.events.end()) {
        return false;
    }
    if (!found->second.manualReset) {
        const bool setAgain = system().waitMany(1, &handle, FALSE, 0, FALSE) == WAIT_OBJECT_0;
        if (setAgain) {
            system().setEvent(handle);
        }
        found->second.signalled = setAgain;
    }
    return true;
}

// ---- The counting functions ----

HANDLE WINAPI countedCreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                  BOOL initialState, LPCWSTR name) {
    Counts& c = counts();
    const HANDLE made = system().createEventW(attributes, manualReset, initialState, name);
    std::lock_guard<std::mutex> hold(c.lock);
    if (made != nullptr) {
        try {
            c.events[made] = EventState{manualReset != FALSE, initialState != FALSE};
        } catch (const std::bad_alloc&) {
            // Left uncounted: it still works, it only holds nothing off.
        }
    }
    return made;
}

// A set and a reset change the shadow and the event under the lock, together, so that
// take() never sees one without the other. Neither call blocks.
BOOL WINAPI countedSetEvent(HANDLE event) {
    Counts& c = counts();
    std::lock_guard<std::mutex> hold(c.lock);
    const auto found = c.events.find(event);
    if (found != c.events.end()) {
        found->second.signalled = true;
    }
    return system().setEvent(event);
}

BOOL WINAPI countedResetEvent(HANDLE event) {
    Counts& c = counts();
    std::lock_guard<std::mutex> hold(c.lock);
    const BOOL reset = system().resetEvent(event);
    const auto found = c.events.find(event);
    if (found != c.events.end()) {
        found->second.signalled = false;
        c.changed.notify_all();
    }
    return reset;
}

BOOL WINAPI countedCloseHandle(HANDLE object) {
    Counts& c = counts();
    {
        std::lock_guard<std::mutex> hold(c.lock);
        if (c.events.erase(object) != 0 || c.threads.erase(object) != 0) {
            c.changed.notify_all();
        }
    }
    return system().closeHandle(object);
}

DWORD WINAPI countedWaitMany(DWORD count, const HANDLE* handles, BOOL all, DWORD milliseconds,
                             BOOL alertable) {
    Counts& c = counts();
    const Waiter wait{handles, count, all != FALSE};
    {
        std::lock_guard<std::mutex> hold(c.lock);
        leaveBusy(c);
        try {
            c.waiters.insert(&wait);
        } catch (const std::bad_alloc&) {
            // Uncounted: the wait is not seen, as a thread blocked elsewhere is not.
        }
    }
    const DWORD answer = system().waitMany(count, handles, all, milliseconds, alertable);
    std::lock_guard<std::mutex> hold(c.lock);
    c.waiters.erase(&wait);
    bool byEvent = false;
    if (answer < WAIT_OBJECT_0 + count) {
        if (all) {
            for (DWORD i = 0; i < count; ++i) {
                byEvent = take(c, handles[i]) || byEvent;
            }
        } else {
            byEvent = take(c, handles[answer - WAIT_OBJECT_0]);
        }
    }
    if (byEvent && !threadBusy) {
        threadBusy = true;
        ++c.busyThreads;
    }
    c.changed.notify_all();
    return answer;
}

DWORD WINAPI countedWaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return countedWaitMany(1, &object, FALSE, milliseconds, FALSE);
}

DWORD WINAPI countedWaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable) {
    return countedWaitMany(1, &object, FALSE, milliseconds, alertable);
}

DWORD WINAPI countedWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all,
                                           DWORD milliseconds) {
    return countedWaitMany(count, handles, all, milliseconds, FALSE);
}

struct ThreadStart {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
};

// Runs the module's thread routine with the busy count made for it at creation.
DWORD WINAPI countedThread(LPVOID given) {
    const ThreadStart start = *static_cast<ThreadStart*>(given);
    delete static_cast<ThreadStart*>(given);
    Counts& c = counts();
    {
        std::lock_guard<std::mutex> hold(c.lock);
        threadBusy = true;
    }
    const DWORD result = start.routine(start.parameter);
    std::lock_guard<std::mutex> hold(c.lock);
    leaveBusy(c);
    return result;
}

HANDLE WINAPI countedCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                  LPTHREAD_START_ROUTINE routine, LPVOID parameter,
                                  DWORD flags, LPDWORD threadId) {
    auto* const start = new (std::nothrow) ThreadStart{routine, parameter};
    if (start == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Counts& c = counts();
    {
        std::lock_guard<std::mutex> hold(c.lock);
        ++c.busyThreads;  // the new thread's, which it takes over as it starts
    }
    const HANDLE made =
        system().createThread(attributes, stackSize, countedThread, start, flags, threadId);
    std::lock_guard<std::mutex> hold(c.lock);
    if (made == nullptr) {
        const DWORD error = GetLastError();
        delete start;
        --c.busyThreads;
        c.changed.notify_all();
        SetLastError(error);
        return nullptr;
    }
    try {
        c.threads.insert(made);
    } catch (const std::bad_alloc&) {
        // Left out of the handle count only.
    }
    return made;
}

// ---- The clock ----

constexpr ULONGLONG realClock = ~0ull;
std::atomic<ULONGLONG> fixedClock{realClock};

void WINAPI hostGetSystemTimeAsFileTime(LPFILETIME time) {
    const ULONGLONG fixed = fixedClock.load(std::memory_order_acquire);
    if (fixed == realClock) {
        system().getSystemTimeAsFileTime(time);
        return;
    }
    time->dwLowDateTime = static_cast<DWORD>(fixed);
    time->dwHighDateTime = static_cast<DWORD>(fixed >> 32);
}

void WINAPI hostGetSystemTime(LPSYSTEMTIME time) {
    if (fixedClock.load(std::memory_order_acquire) == realClock) {
        system().getSystemTime(time);
        return;
    }
    FILETIME now;
    hostGetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, time);
}

// ---- The import table ----

struct Replacement {
    const char* name;
    void* function;
};

template <typename Function>
void* address(Function function) {
    return reinterpret_cast<void*>(function);
}

// The number of slots pointed at the replacements; -1 when the module has no
// import table or a slot cannot be written.
int replaceImports(HMODULE module, const Replacement* replacements, size_t count) {
    auto* const base = reinterpret_cast<BYTE*>(module);
    if (base == nullptr) {
        return -1;
    }
    int replaced = 0;
    const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* const headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) {
        return -1;
    }
    for (auto* library = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
             base + imports.VirtualAddress);
         library->Name != 0; ++library) {
        if (_stricmp(reinterpret_cast<const char*>(base + library->Name), "kernel32.dll") != 0) {
            continue;
        }
        const DWORD namesAt =
            library->OriginalFirstThunk != 0 ? library->OriginalFirstThunk : library->FirstThunk;
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + namesAt);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* const byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            for (size_t i = 0; i < count; ++i) {
                if (std::strcmp(reinterpret_cast<const char*>(byName->Name),
                                replacements[i].name) != 0) {
                    continue;
                }
                DWORD previous = 0;
                if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function,
                                    PAGE_READWRITE, &previous)) {
                    return -1;
                }
                slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacements[i].function);
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, previous,
                               &previous);
                ++replaced;
            }
        }
    }
    return replaced;
}

}  // namespace

bool countKernelObjects(HMODULE module) {
    system();  // the system's functions found before any slot is changed
    const Replacement replacements[] = {
        {"CreateEventW", address(&countedCreateEventW)},
        {"SetEvent", address(&countedSetEvent)},
        {"ResetEvent", address(&countedResetEvent)},
        {"CloseHandle", address(&countedCloseHandle)},
        {"WaitForSingleObject", address(&countedWaitForSingleObject)},
        {"WaitForSingleObjectEx", address(&countedWaitForSingleObjectEx)},
        {"WaitForMultipleObjects", address(&countedWaitForMultipleObjects)},
        {"WaitForMultipleObjectsEx", address(&countedWaitMany)},
        {"CreateThread", address(&countedCreateThread)},
    };
    // A module that waits for nothing would leave the lockstep nothing to count: the
    // driver imports at least the event and wait functions.
    return replaceImports(module, replacements, sizeof replacements / sizeof *replacements) > 0;
}

bool hookSystemClock(HMODULE module) {
    system();
    const Replacement replacements[] = {
        {"GetSystemTime", address(&hostGetSystemTime)},
        {"GetSystemTimeAsFileTime", address(&hostGetSystemTimeAsFileTime)},
    };
    return replaceImports(module, replacements, sizeof replacements / sizeof *replacements) >= 0;
}

bool fixClock(const SYSTEMTIME& now) {
    FILETIME time;
    if (!SystemTimeToFileTime(&now, &time)) {
        return false;
    }
    fixedClock.store(ULONGLONG{time.dwHighDateTime} << 32 | time.dwLowDateTime,
                     std::memory_order_release);
    return true;
}

void useSystemClock() { fixedClock.store(realClock, std::memory_order_release); }

bool waitUntilIdle(DWORD timeoutMs) {
    Counts& c = counts();
    std::unique_lock<std::mutex> hold(c.lock);
    leaveBusy(c);
    const auto isIdle = [&c] { return idle(c); };
    if (timeoutMs == INFINITE) {
        c.changed.wait(hold, isIdle);
        return true;
    }
    return c.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), isIdle);
}

long openHandles() {
    Counts& c = counts();
    std::lock_guard<std::mutex> hold(c.lock);
    return static_cast<long>(c.events.size() + c.threads.size());
}

}  // namespace sim::windows
