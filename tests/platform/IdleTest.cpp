// standin::waitUntilIdle, the lockstep wait of the host and the tests.
#include "KernelTestSupport.h"

#include <platform/CriticalSection.h>
#include <platform/Kernel.h>
#include <standin/Idle.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using kerneltest::Handle;
using kerneltest::mustEndMs;
using kerneltest::newEvent;

// Long enough for a thread that is free to run to reach its wait, were the idle wait
// to return early; short enough to keep the suite quick.
constexpr DWORD notIdleMs = 30;

// A worker in the shape of the event worker: it waits for work or stop, and for each
// piece of work takes a lock the test may hold, then counts.
struct Worker {
    HANDLE work = nullptr;
    HANDLE stop = nullptr;
    CRITICAL_SECTION* hold = nullptr;  // taken before the first wait and for each piece
    long done = 0;
};

DWORD WINAPI runWorker(LPVOID parameter) {
    Worker& w = *static_cast<Worker*>(parameter);
    EnterCriticalSection(w.hold);
    LeaveCriticalSection(w.hold);
    const HANDLE objects[] = {w.work, w.stop};
    for (;;) {
        if (WaitForMultipleObjectsEx(2, objects, FALSE, mustEndMs, TRUE) != WAIT_OBJECT_0) {
            return 0;
        }
        EnterCriticalSection(w.hold);
        ++w.done;
        LeaveCriticalSection(w.hold);
    }
}

// The worker with its events and lock; stopped and joined at the end of the scope.
class WorkerThread {
public:
    WorkerThread() {
        InitializeCriticalSection(&section);
        worker.work = work.get();
        worker.stop = stop.get();
        worker.hold = &section;
    }
    ~WorkerThread() {
        if (thread) {
            EXPECT_TRUE(SetEvent(stop.get()));
            EXPECT_EQ(WaitForSingleObject(thread.get(), mustEndMs), WAIT_OBJECT_0);
        }
        thread = Handle();
        DeleteCriticalSection(&section);
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void start() {
        thread = Handle(CreateThread(nullptr, 0, runWorker, &worker, 0, nullptr));
        ASSERT_TRUE(thread);
    }

    CRITICAL_SECTION section;
    Handle work = newEvent(false, false);
    Handle stop = newEvent(false, false);
    Handle thread;
    Worker worker;
};

class Idle : public kerneltest::HandleChecked {};

TEST_F(Idle, HoldsOffWhileAThreadRunsBetweenAWakeAndItsNextWait) {
    const struct {
        const char* legend;
        bool beforeFirstWait;  // held from its start, else from its first piece of work
    } cases[] = {
        {"a new thread that has not yet waited", true},
        {"a thread woken by an event", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        WorkerThread w;
        if (c.beforeFirstWait) {
            EnterCriticalSection(&w.section);
            w.start();
        } else {
            w.start();
            ASSERT_TRUE(standin::waitUntilIdle(mustEndMs));
            EnterCriticalSection(&w.section);
            ASSERT_TRUE(SetEvent(w.work.get()));
        }
        EXPECT_FALSE(standin::waitUntilIdle(notIdleMs));
        LeaveCriticalSection(&w.section);
        EXPECT_TRUE(standin::waitUntilIdle(mustEndMs));
        EXPECT_EQ(w.worker.done, c.beforeFirstWait ? 0 : 1);
    }
}

TEST_F(Idle, ComesOnlyOnceTheWorkEachSignalAskedForIsDone) {
    WorkerThread w;
    w.start();
    for (long piece = 1; piece <= 200; ++piece) {
        ASSERT_TRUE(SetEvent(w.work.get()));
        ASSERT_TRUE(standin::waitUntilIdle(mustEndMs));
        ASSERT_EQ(w.worker.done, piece);
    }
}

// Waits for a thread to end, then for a lock the test holds: running, but not busy,
// since no event woke it.
struct Joiner {
    HANDLE target = nullptr;
    CRITICAL_SECTION* hold = nullptr;
};

DWORD WINAPI joinThenHold(LPVOID parameter) {
    const Joiner& j = *static_cast<const Joiner*>(parameter);
    const DWORD joined = WaitForSingleObject(j.target, mustEndMs);
    EnterCriticalSection(j.hold);
    LeaveCriticalSection(j.hold);
    return joined;
}

TEST_F(Idle, ComesAtOnceWhenAWaitOnAThreadEndsIt) {
    WorkerThread w;
    w.start();
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    Joiner joiner;
    joiner.target = w.thread.get();
    joiner.hold = &section;
    const Handle joining(CreateThread(nullptr, 0, joinThenHold, &joiner, 0, nullptr));
    EXPECT_TRUE(joining);
    EXPECT_TRUE(standin::waitUntilIdle(mustEndMs));

    EXPECT_TRUE(SetEvent(w.stop.get()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(standin::waitUntilIdle(mustEndMs));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(mustEndMs / 2))
        << "idle came only with the timeout";
    LeaveCriticalSection(&section);
    EXPECT_EQ(WaitForSingleObject(joining.get(), mustEndMs), WAIT_OBJECT_0);
    DeleteCriticalSection(&section);
}

TEST_F(Idle, IsNotHeldOffByAnEventNoWaiterTakes) {
    WorkerThread w;
    w.start();
    const Handle nobodys = newEvent(false, true);
    EXPECT_TRUE(standin::waitUntilIdle(mustEndMs));
    EXPECT_TRUE(kerneltest::passes(nobodys.get()));
}

TEST_F(Idle, IsNotHeldOffByTheCallersOwnWake) {
    const Handle event = newEvent(false, true);
    ASSERT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(standin::waitUntilIdle(0));
}

}  // namespace
