#include <platform/CriticalSection.h>
#include <platform/Kernel.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

bool otherThreadCanEnter(CRITICAL_SECTION& section) {
    bool entered = false;
    std::thread other([&] {
        entered = TryEnterCriticalSection(&section) != FALSE;
        if (entered) {
            LeaveCriticalSection(&section);
        }
    });
    other.join();
    return entered;
}

TEST(CriticalSection, OwnerMayEnterAgainAndMustLeaveAsOften) {
    CRITICAL_SECTION section;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 4000));
    EnterCriticalSection(&section);
    // A non-recursive lock would refuse here rather than hang the test.
    ASSERT_TRUE(TryEnterCriticalSection(&section));
    EnterCriticalSection(&section);

    LeaveCriticalSection(&section);
    EXPECT_FALSE(otherThreadCanEnter(section)) << "free after one of three leaves";
    LeaveCriticalSection(&section);
    EXPECT_FALSE(otherThreadCanEnter(section)) << "free after two of three leaves";
    LeaveCriticalSection(&section);
    EXPECT_TRUE(otherThreadCanEnter(section)) << "still held after all three leaves";
    DeleteCriticalSection(&section);
}

// The counter is a plain integer: without mutual exclusion increments are lost, and
// ThreadSanitizer reports the race.
TEST(CriticalSection, SerialisesThreads) {
    constexpr int threadCount = 4;
    constexpr int incrementsPerThread = 20000;
    torven::CriticalSection lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < incrementsPerThread; ++i) {
                torven::CriticalSectionLock hold(lock);
                ++counter;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, long{threadCount} * incrementsPerThread);
}

}  // namespace
