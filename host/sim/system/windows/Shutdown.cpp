// Windows: the end of a replay and a Ctrl-C (or Ctrl-Break, or the console closed)
// as two manual-reset events; the console's handler sets the second, and ends the
// process at once if one is already pending. There are no descriptors to wait for:
// waitFor() is the Linux build's (its gpsd clients).
#include "run/Shutdown.h"

#include <windows.h>

#include <atomic>

namespace sim {
namespace {

HANDLE finishedEvent = nullptr;
HANDLE interruptedEvent = nullptr;
std::atomic<int> interruptions{0};

BOOL WINAPI onConsoleControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    if (interruptions.fetch_add(1) > 0) {
        ExitProcess(130);
    }
    SetEvent(interruptedEvent);
    return TRUE;
}

}  // namespace

Shutdown::Shutdown() {
    finishedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    interruptedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

Shutdown::~Shutdown() {
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
    CloseHandle(finishedEvent);
    CloseHandle(interruptedEvent);
}

void Shutdown::notifyFinished() noexcept { SetEvent(finishedEvent); }

Shutdown::Reason Shutdown::wait(bool orFinished) {
    const HANDLE events[] = {interruptedEvent, finishedEvent};
    const DWORD woke = WaitForMultipleObjects(orFinished ? 2 : 1, events, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0) {
        ResetEvent(interruptedEvent);
        return Reason::Interrupted;
    }
    return Reason::Finished;
}

std::optional<Shutdown::Reason> Shutdown::waitWithin(std::chrono::milliseconds longest) {
    const HANDLE events[] = {interruptedEvent, finishedEvent};
    const DWORD woke =
        WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(longest.count()));
    if (woke == WAIT_OBJECT_0) {
        ResetEvent(interruptedEvent);
        return Reason::Interrupted;
    }
    if (woke == WAIT_OBJECT_0 + 1) {
        return Reason::Finished;
    }
    return std::nullopt;
}

bool Shutdown::waitFor(int /*ready*/) { return true; }

bool Shutdown::interruptionPending() const {
    return WaitForSingleObject(interruptedEvent, 0) == WAIT_OBJECT_0;
}

bool Shutdown::waitForEither(int /*other*/, int /*timeoutMs*/, bool* /*timedOut*/) { return true; }

}  // namespace sim
