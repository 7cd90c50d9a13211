#include "CaptureFeed.h"

#include "Failure.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

void LineCounter::push(std::string_view bytes) {
    for (const char byte : bytes) {
        if (byte == '\n' && afterReturn) {
            afterReturn = false;  // the LF of a CR LF: that line has been counted
            continue;
        }
        afterReturn = byte == '\r';
        if (byte == '\n' || byte == '\r') {
            count += dollar ? 1 : 0;
            dollar = false;
        } else if (byte == '$') {
            dollar = true;
        }
    }
}

void LineCounter::finish() {
    count += dollar ? 1 : 0;
    dollar = false;
}

CaptureFeed::CaptureFeed(const std::string& capture,
                         const torven::positionlib::ChunkSetting& cutting)
    : name(capture == "-" ? "standard input" : capture), counter(cutting) {
    // A FIFO is opened without waiting for its writer, which may never come: the
    // feed's thread waits for its text instead, where a stop reaches it. Reads come
    // after poll, so a descriptor that does not block costs nothing.
    input = capture == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                           : open(capture.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (input < 0) {
        throw Failure("cannot read capture " + name + ": " + std::strerror(errno));
    }
    // A standard input that was closed when the program started holds /dev/null
    // opened for writing only (Startup.cpp).
    if ((fcntl(input, F_GETFL) & O_ACCMODE) == O_WRONLY) {
        closeIfOpen(input);
        throw Failure("cannot read capture " + name + ": " + std::strerror(EBADF));
    }
    struct stat status {};
    if (fstat(input, &status) == 0 && S_ISDIR(status.st_mode)) {
        closeIfOpen(input);
        throw Failure("cannot read capture " + name + ": it is a folder");
    }
    int ends[2];
    stopSignal = eventfd(0, EFD_CLOEXEC);
    if (pipe2(ends, O_CLOEXEC) != 0 || stopSignal < 0) {
        const int error = errno;
        closeIfOpen(input);
        closeIfOpen(stopSignal);
        throw Failure(std::string("cannot make the feed's pipe: ") + std::strerror(error));
    }
    readSide = ends[0];
    writeSide = ends[1];
    // Written only once poll says there is room, so that a stop is never missed.
    fcntl(writeSide, F_SETFL, fcntl(writeSide, F_GETFL) | O_NONBLOCK);
}

CaptureFeed::~CaptureFeed() {
    stop();
    closeIfOpen(input);
    closeIfOpen(readSide);
    closeIfOpen(writeSide);
    closeIfOpen(stopSignal);
}

void CaptureFeed::stop() {
    if (thread.joinable()) {
        const std::uint64_t one = 1;
        const ssize_t ignored = write(stopSignal, &one, sizeof one);
        static_cast<void>(ignored);
        thread.join();
    }
}

std::string CaptureFeed::sourcePath() const {
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(readSide);
}

void CaptureFeed::closeReadSide() { closeIfOpen(readSide); }

void CaptureFeed::start(std::function<void(std::size_t)> onEnd) {
    ended = std::move(onEnd);
    thread = std::thread([this] { run(); });
}

CaptureFeed::Wake CaptureFeed::waitFor(int fd, short events) const {
    pollfd watched[2] = {{fd, events, 0}, {stopSignal, POLLIN, 0}};
    for (;;) {
        const int ready = poll(watched, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || (watched[1].revents & POLLIN) != 0) {
            return Wake::Stopped;
        }
        if (watched[0].revents != 0) {
            return Wake::Ready;
        }
    }
}

// false when the library's side has gone or the feed is to stop.
bool CaptureFeed::copy(const char* bytes, std::size_t count) {
    while (count > 0) {
        if (waitFor(writeSide, POLLOUT) == Wake::Stopped) {
            return false;
        }
        const ssize_t written = write(writeSide, bytes, count);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;  // EPIPE: nobody reads any more
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

void CaptureFeed::run() noexcept {
    // A library that has stopped reading makes a write fail with EPIPE; the signal
    // that comes with it stays pending on this thread and goes with it.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    try {
        std::size_t deliveries = 0;
        std::string piece;
        char buffer[65536];
        for (;;) {
            if (waitFor(input, POLLIN) == Wake::Stopped) {
                return;
            }
            const ssize_t count = read(input, buffer, sizeof buffer);
            if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (count < 0) {
                std::fprintf(stderr, "torven-sim: reading %s stopped: %s\n", name.c_str(),
                             std::strerror(errno));
            }
            if (count <= 0) {
                break;
            }
            counter.push(std::string_view(buffer, static_cast<std::size_t>(count)));
            lines.push(std::string_view(buffer, static_cast<std::size_t>(count)));
            while (counter.next(piece)) {
                ++deliveries;
            }
            if (!copy(buffer, static_cast<std::size_t>(count))) {
                return;
            }
        }
        while (counter.rest(piece)) {
            ++deliveries;
        }
        lines.finish();
        closeIfOpen(writeSide);  // the library's end of input
        ended(deliveries);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "torven-sim: feeding %s stopped: %s\n", name.c_str(), failure.what());
    }
}

}  // namespace sim
