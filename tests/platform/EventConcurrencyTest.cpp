// Events between threads. Each test lets its waiters block (the idle wait says when
// they have) before it sets anything, so that what it checks does not hang on timing.
#include "KernelTestSupport.h"

#include <platform/Kernel.h>
#include <standin/Idle.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using kerneltest::Handle;
using kerneltest::mustEndMs;
using kerneltest::newEvent;
using kerneltest::passes;

// A thread that makes one wait and ends with its result.
struct OneWait {
    std::vector<HANDLE> objects;
    BOOL waitAll = FALSE;
};

DWORD WINAPI waitOnce(LPVOID parameter) {
    const OneWait& wait = *static_cast<const OneWait*>(parameter);
    return WaitForMultipleObjectsEx(static_cast<DWORD>(wait.objects.size()), wait.objects.data(),
                                    wait.waitAll, mustEndMs, TRUE);
}

Handle startWaiter(OneWait& wait) {
    HANDLE thread = CreateThread(nullptr, 0, waitOnce, &wait, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    return Handle(thread);
}

DWORD exitCodeOf(HANDLE thread) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    return code;
}

class EventsBetweenThreads : public kerneltest::HandleChecked {};

TEST_F(EventsBetweenThreads, OneSetOfAnAutoResetEventReleasesOneOfTwoWaiters) {
    const Handle event = newEvent(false, false);
    OneWait wait;
    wait.objects = {event.get()};
    const Handle first = startWaiter(wait);
    const Handle second = startWaiter(wait);
    ASSERT_TRUE(standin::waitUntilIdle(mustEndMs));

    ASSERT_TRUE(SetEvent(event.get()));
    const HANDLE threads[] = {first.get(), second.get()};
    const DWORD ended = WaitForMultipleObjects(2, threads, FALSE, mustEndMs);
    ASSERT_LT(ended, WAIT_OBJECT_0 + 2);
    ASSERT_TRUE(standin::waitUntilIdle(mustEndMs));
    const HANDLE other = threads[1 - (ended - WAIT_OBJECT_0)];
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT) << "one set released both";
    EXPECT_FALSE(passes(event.get())) << "the released waiter left the event set";

    ASSERT_TRUE(SetEvent(event.get()));
    ASSERT_EQ(WaitForMultipleObjects(2, threads, TRUE, mustEndMs), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(first.get()), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(second.get()), WAIT_OBJECT_0);
}

TEST_F(EventsBetweenThreads, OneSetOfAManualResetEventReleasesEveryWaiter) {
    const Handle event = newEvent(true, false);
    OneWait wait;
    wait.objects = {event.get()};
    std::vector<Handle> threads;
    for (int i = 0; i < 3; ++i) {
        threads.push_back(startWaiter(wait));
    }
    ASSERT_TRUE(standin::waitUntilIdle(mustEndMs));

    ASSERT_TRUE(SetEvent(event.get()));
    for (const Handle& thread : threads) {
        ASSERT_EQ(WaitForSingleObject(thread.get(), mustEndMs), WAIT_OBJECT_0);
        EXPECT_EQ(exitCodeOf(thread.get()), WAIT_OBJECT_0);
    }
    EXPECT_TRUE(passes(event.get()));
}

TEST_F(EventsBetweenThreads, ABlockedWaitForAllTakesNothingUntilAllAreSet) {
    const Handle first = newEvent(false, false);
    const Handle second = newEvent(false, false);
    OneWait wait;
    wait.objects = {first.get(), second.get()};
    wait.waitAll = TRUE;
    const Handle thread = startWaiter(wait);
    ASSERT_TRUE(standin::waitUntilIdle(mustEndMs));

    ASSERT_TRUE(SetEvent(first.get()));
    ASSERT_TRUE(standin::waitUntilIdle(mustEndMs)) << "half of a wait for all woke it";
    EXPECT_TRUE(passes(first.get())) << "the blocked wait for all took the one event set";
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_TIMEOUT);

    ASSERT_TRUE(SetEvent(first.get()));
    ASSERT_TRUE(SetEvent(second.get()));
    ASSERT_EQ(WaitForSingleObject(thread.get(), mustEndMs), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(thread.get()), WAIT_OBJECT_0);
    EXPECT_FALSE(passes(first.get()));
    EXPECT_FALSE(passes(second.get()));
}

// Signals from several threads while a consumer drains them, as the sensor core and
// the event worker do; ThreadSanitizer watches the kernel's own state.
struct Drain {
    HANDLE data = nullptr;
    HANDLE stop = nullptr;
    long wakes = 0;
};

DWORD WINAPI drain(LPVOID parameter) {
    Drain& d = *static_cast<Drain*>(parameter);
    const HANDLE objects[] = {d.data, d.stop};
    for (;;) {
        const DWORD woken = WaitForMultipleObjectsEx(2, objects, FALSE, mustEndMs, TRUE);
        if (woken != WAIT_OBJECT_0) {
            return woken;
        }
        ++d.wakes;
    }
}

DWORD WINAPI signalRepeatedly(LPVOID event) {
    for (int i = 0; i < 2000; ++i) {
        if (!SetEvent(static_cast<HANDLE>(event))) {
            return 1;
        }
    }
    return 0;
}

TEST_F(EventsBetweenThreads, SignalsFromManyThreadsAreEachTakenAtMostOnce) {
    const Handle data = newEvent(false, false);
    const Handle stop = newEvent(false, false);
    Drain d;
    d.data = data.get();
    d.stop = stop.get();
    const Handle consumer(CreateThread(nullptr, 0, drain, &d, 0, nullptr));
    std::vector<Handle> producers;
    std::vector<HANDLE> producerHandles;
    for (int i = 0; i < 4; ++i) {
        producers.emplace_back(CreateThread(nullptr, 0, signalRepeatedly, data.get(), 0, nullptr));
        producerHandles.push_back(producers.back().get());
    }
    ASSERT_EQ(WaitForMultipleObjects(4, producerHandles.data(), TRUE, mustEndMs), WAIT_OBJECT_0);
    for (const Handle& producer : producers) {
        EXPECT_EQ(exitCodeOf(producer.get()), 0u);
    }
    ASSERT_TRUE(standin::waitUntilIdle(mustEndMs));
    EXPECT_FALSE(passes(data.get())) << "a signal was left untaken";

    ASSERT_TRUE(SetEvent(stop.get()));
    ASSERT_EQ(WaitForSingleObject(consumer.get(), mustEndMs), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(consumer.get()), WAIT_OBJECT_0 + 1);
    EXPECT_GE(d.wakes, 1);
    EXPECT_LE(d.wakes, 4 * 2000);
}

}  // namespace
