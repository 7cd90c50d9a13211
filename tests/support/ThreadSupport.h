// For the concurrency tests: a watchdog over a body that must end, and the apartment
// every thread that creates objects joins.
#pragma once

#include <platform/Com.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace threadsupport {

// Runs body on a thread of its own. A body still running at the deadline is
// deadlocked: the program ends there, failing, rather than hanging.
inline void withinDeadline(const char* what, std::chrono::seconds deadline,
                           std::function<void()> body) {
    std::packaged_task<void()> task(std::move(body));
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(deadline) != std::future_status::ready) {
        std::fprintf(stderr, "%s has not ended after %lld s: deadlocked\n", what,
                     static_cast<long long>(deadline.count()));
        std::fflush(stderr);
        std::abort();
    }
    runner.join();
    done.get();
}

// Every thread that creates objects joins the multithreaded apartment first.
class Apartment {
public:
    Apartment() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    ~Apartment() { CoUninitialize(); }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
};

}  // namespace threadsupport
