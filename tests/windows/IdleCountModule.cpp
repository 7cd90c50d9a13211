// A module for idle-count-check: one auto-reset event and a thread that takes it over
// and over, as the driver's event worker does. Plain Win32, so that every event,
// wait and thread call it makes goes through its own import table.
#include <windows.h>

namespace {

HANDLE wake = nullptr;
HANDLE worker = nullptr;
volatile LONG stopping = 0;
volatile LONG taken = 0;

DWORD WINAPI work(LPVOID) {
    while (WaitForSingleObject(wake, INFINITE) == WAIT_OBJECT_0) {
        if (InterlockedCompareExchange(&stopping, 0, 0) != 0) {
            return 0;
        }
        InterlockedIncrement(&taken);
    }
    return 1;
}

}  // namespace

// The event the worker waits for, or null when either could not be made.
extern "C" __declspec(dllexport) HANDLE startWorker() {
    wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (wake == nullptr) {
        return nullptr;
    }
    worker = CreateThread(nullptr, 0, work, nullptr, 0, nullptr);
    if (worker == nullptr) {
        CloseHandle(wake);
        wake = nullptr;
    }
    return wake;
}

// Two sets in a row: the second often lands while the worker, woken by the first,
// is on its way out of the wait.
extern "C" __declspec(dllexport) void setTwice() {
    SetEvent(wake);
    SetEvent(wake);
}

// The sets the worker has taken so far.
extern "C" __declspec(dllexport) LONG takenCount() {
    return InterlockedCompareExchange(&taken, 0, 0);
}

extern "C" __declspec(dllexport) void stopWorker() {
    InterlockedExchange(&stopping, 1);
    SetEvent(wake);
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    CloseHandle(wake);
}
