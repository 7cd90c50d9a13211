// Threads made by CreateThread: their handles, exit codes and ids.
#include "KernelTestSupport.h"

#include <platform/Kernel.h>
#include <standin/Faults.h>
#include <standin/Idle.h>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using kerneltest::Handle;
using kerneltest::mustEndMs;
using kerneltest::newEvent;
using kerneltest::passes;

// What a thread under test is given, and what it reports.
struct Gated {
    HANDLE gate = nullptr;  // the thread waits for it first
    HANDLE done = nullptr;  // set, if given, as the thread's last act
    DWORD exitCode = 0;
    DWORD idInside = 0;
};

DWORD WINAPI runGated(LPVOID parameter) {
    Gated& gated = *static_cast<Gated*>(parameter);
    gated.idInside = GetCurrentThreadId();
    if (WaitForSingleObject(gated.gate, mustEndMs) != WAIT_OBJECT_0) {
        return 0xDEAD;
    }
    if (gated.done != nullptr) {
        SetEvent(gated.done);
    }
    return gated.exitCode;
}

Handle startGated(Gated& gated, DWORD* threadId = nullptr) {
    HANDLE thread = CreateThread(nullptr, 0, runGated, &gated, 0, threadId);
    EXPECT_NE(thread, nullptr) << "error " << GetLastError();
    return Handle(thread);
}

class Threads : public kerneltest::HandleChecked {};

TEST_F(Threads, HandleIsSignalledWhenTheThreadEndsAndKeepsItsExitCode) {
    const Handle gate = newEvent(false, false);
    Gated gated;
    gated.gate = gate.get();
    gated.exitCode = 0xC0FFEE;
    const Handle thread = startGated(gated);
    ASSERT_TRUE(thread);

    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &exitCode));
    EXPECT_EQ(exitCode, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_TIMEOUT);

    ASSERT_TRUE(SetEvent(gate.get()));
    ASSERT_EQ(WaitForSingleObject(thread.get(), mustEndMs), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &exitCode));
    EXPECT_EQ(exitCode, 0xC0FFEEu);
    EXPECT_TRUE(passes(thread.get())) << "an ended thread stays signalled";
    EXPECT_TRUE(passes(thread.get()));
}

TEST_F(Threads, IdGivenToTheCreatorIsTheThreadsOwn) {
    const Handle gate = newEvent(true, true);
    Gated first;
    Gated second;
    first.gate = second.gate = gate.get();
    DWORD firstId = 0;
    DWORD secondId = 0;
    const Handle firstThread = startGated(first, &firstId);
    const Handle secondThread = startGated(second, &secondId);
    const HANDLE both[] = {firstThread.get(), secondThread.get()};
    ASSERT_EQ(WaitForMultipleObjects(2, both, TRUE, mustEndMs), WAIT_OBJECT_0);

    EXPECT_NE(firstId, 0u);
    EXPECT_EQ(firstId, first.idInside);
    EXPECT_EQ(secondId, second.idInside);
    EXPECT_NE(firstId, secondId);
    EXPECT_NE(firstId, GetCurrentThreadId());
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
}

TEST_F(Threads, RunOnAfterTheirHandleIsClosed) {
    const Handle gate = newEvent(false, false);
    const Handle done = newEvent(false, false);
    Gated gated;
    gated.gate = gate.get();
    gated.done = done.get();
    HANDLE thread = CreateThread(nullptr, 0, runGated, &gated, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(CloseHandle(thread));

    DWORD exitCode = 0;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(GetExitCodeThread(thread, &exitCode));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);

    ASSERT_TRUE(SetEvent(gate.get()));
    EXPECT_EQ(WaitForSingleObject(done.get(), mustEndMs), WAIT_OBJECT_0);
    // The thread was woken by an event, so it is idle only once it has ended: after
    // this nothing of it is left to outlive the test.
    EXPECT_TRUE(standin::waitUntilIdle(mustEndMs));
}

std::atomic<int> runs{0};

DWORD WINAPI countRun(LPVOID) {
    runs.fetch_add(1);
    return 0;
}

TEST_F(Threads, CreationRefusesWhatCannotBeRun) {
    const struct {
        const char* legend;
        LPTHREAD_START_ROUTINE routine;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"no routine", nullptr, 0, ERROR_INVALID_PARAMETER},
        {"suspended, with nothing to resume it", countRun, CREATE_SUSPENDED,
         ERROR_NOT_SUPPORTED},
    };
    const int before = runs.load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        SetLastError(ERROR_SUCCESS);
        DWORD id = 0;
        EXPECT_EQ(CreateThread(nullptr, 0, c.routine, nullptr, c.flags, &id), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(standin::waitUntilIdle(mustEndMs));
    EXPECT_EQ(runs.load(), before) << "a refused thread ran";
}

TEST_F(Threads, CreationFailsOnTheArmedCallOnly) {
    const auto startAndJoin = [] {
        const Handle thread(CreateThread(nullptr, 0, countRun, nullptr, 0, nullptr));
        return thread && WaitForSingleObject(thread.get(), mustEndMs) == WAIT_OBJECT_0;
    };
    const int before = runs.load();
    standin::failThreadCreation(2);
    EXPECT_TRUE(startAndJoin());
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateThread(nullptr, 0, countRun, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(startAndJoin());

    standin::failThreadCreation(1);
    standin::clearFaults();
    EXPECT_TRUE(startAndJoin());
    EXPECT_EQ(runs.load(), before + 3);
}

}  // namespace
