// For the concurrency tests: a watchdog over a body that must end, and the apartment
// every thread that creates objects joins.
#pragma once

#include <platform/Com.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <sys/types.h>
#include <unistd.h>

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

// Waits until the thread (a kernel thread id of this process) sleeps in a wait, or
// the limit passes; false then. For a test that must hold one thread until another
// has reached the wait it is about to block in.
inline bool waitUntilBlocked(pid_t thread, std::chrono::milliseconds limit) {
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat(path);
        std::string text;
        std::getline(stat, text);
        // The state follows the command name, which is in parentheses.
        const std::string::size_type end = text.rfind(')');
        if (end != std::string::npos && end + 2 < text.size() &&
            (text[end + 2] == 'S' || text[end + 2] == 'D')) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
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
