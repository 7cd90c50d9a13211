#include "StopSignal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torven::positionlib {

bool StopSignal::open(std::string& error) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot create the stop pipe: ") + std::strerror(errno);
        return false;
    }
    readEnd_.reset(ends[0]);
    writeEnd_.reset(ends[1]);
    return true;
}

void StopSignal::raise() noexcept {
    raised_.store(true, std::memory_order_release);
    // The pipe is never drained, so one byte keeps every later poll awake; a full
    // pipe (EAGAIN) already is.
    const char byte = 1;
    const ssize_t ignored = ::write(writeEnd_.get(), &byte, 1);
    static_cast<void>(ignored);
}

StopSignal::Wake StopSignal::waitReadable(int fd) const noexcept {
    return wait(fd, std::chrono::milliseconds(0), true);
}

StopSignal::Wake StopSignal::sleepFor(std::chrono::milliseconds duration) const noexcept {
    return wait(-1, duration, false);
}

void StopSignal::waitRaised() const noexcept {
    while (wait(-1, std::chrono::milliseconds(0), true) == Wake::Failed) {
        ::usleep(10000);  // poll failing for want of memory: retry without spinning
    }
}

StopSignal::Wake StopSignal::wait(int fd, std::chrono::milliseconds timeout,
                                  bool forever) const noexcept {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (raised()) {
            return Wake::Stopped;
        }
        int waitMs = -1;
        if (!forever) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return Wake::TimedOut;
            }
            waitMs = static_cast<int>(left.count());
        }
        // A negative fd is ignored by poll, which makes this a plain sleep.
        pollfd watched[2] = {{readEnd_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
        const int ready = ::poll(watched, 2, waitMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Wake::Failed;
        }
        if (watched[0].revents != 0 || raised()) {
            return Wake::Stopped;
        }
        if (watched[1].revents != 0) {
            return Wake::Ready;
        }
    }
}

}  // namespace torven::positionlib
