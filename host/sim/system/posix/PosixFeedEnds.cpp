// POSIX: the capture read from a descriptor opened without blocking, and the library
// given a pipe it opens by its /proc path. The feed's thread waits with poll on its
// input or the pipe together with an eventfd that the stop makes readable.
#include "capture/FeedEnds.h"

#include "run/Failure.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

struct FeedEnds::Handles {
    int input = -1;
    int readSide = -1;
    int writeSide = -1;
    int stopSignal = -1;  // an eventfd; readable once the feed is to stop
    std::optional<std::uint64_t> fileSize;

    ~Handles() {
        closeIfOpen(input);
        closeIfOpen(readSide);
        closeIfOpen(writeSide);
        closeIfOpen(stopSignal);
    }

    Wake waitFor(int fd, short events, int timeoutMs) const {
        pollfd watched[2] = {{fd, events, 0}, {stopSignal, POLLIN, 0}};
        for (;;) {
            const int ready = poll(watched, 2, timeoutMs);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                return Wake::TimedOut;
            }
            if (ready < 0 || (watched[1].revents & POLLIN) != 0) {
                return Wake::Stopped;
            }
            if (watched[0].revents != 0) {
                return Wake::Ready;
            }
        }
    }
};

FeedEnds::FeedEnds(const std::string& capture, const std::string& name)
    : handles(std::make_unique<Handles>()) {
    Handles& h = *handles;
    // A FIFO is opened without waiting for its writer, which may never come: the
    // feed's thread waits for its text instead, where a stop reaches it. Reads come
    // after poll, so a descriptor that does not block costs nothing.
    h.input = capture == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                             : open(capture.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (h.input < 0) {
        throw Failure("cannot read capture " + name + ": " + std::strerror(errno));
    }
    // A standard input that was closed when the program started holds /dev/null
    // opened for writing only (Startup.cpp).
    if ((fcntl(h.input, F_GETFL) & O_ACCMODE) == O_WRONLY) {
        throw Failure("cannot read capture " + name + ": " + std::strerror(EBADF));
    }
    struct stat status {};
    const bool known = fstat(h.input, &status) == 0;
    if (known && S_ISDIR(status.st_mode)) {
        throw Failure("cannot read capture " + name + ": it is a folder");
    }
    if (known && S_ISREG(status.st_mode)) {
        h.fileSize = static_cast<std::uint64_t>(status.st_size);
    }
    int pipeEnds[2];
    h.stopSignal = eventfd(0, EFD_CLOEXEC);
    if (pipe2(pipeEnds, O_CLOEXEC) != 0 || h.stopSignal < 0) {
        throw Failure(std::string("cannot make the feed's pipe: ") + std::strerror(errno));
    }
    h.readSide = pipeEnds[0];
    h.writeSide = pipeEnds[1];
    // Written only once poll says there is room, so that a stop is never missed.
    fcntl(h.writeSide, F_SETFL, fcntl(h.writeSide, F_GETFL) | O_NONBLOCK);
}

FeedEnds::~FeedEnds() = default;

std::optional<std::uint64_t> FeedEnds::fileSize() const { return handles->fileSize; }

ReadAt FeedEnds::readAt() {
    const int fd = handles->input;
    return [fd](char* buffer, std::size_t size, std::uint64_t offset) -> std::ptrdiff_t {
        return pread(fd, buffer, size, static_cast<off_t>(offset));
    };
}

std::string FeedEnds::sourcePath() const {
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(handles->readSide);
}

void FeedEnds::closeReadSide() { closeIfOpen(handles->readSide); }

bool FeedEnds::begin() {
    // A library that has stopped reading makes a write fail with EPIPE; the signal
    // that comes with it stays pending on this thread and goes with it.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    return true;
}

FeedEnds::Wake FeedEnds::waitForInput(int timeoutMs) {
    return handles->waitFor(handles->input, POLLIN, timeoutMs);
}

FeedEnds::Read FeedEnds::read(char* buffer, std::size_t size) {
    Read made;
    const ssize_t count = ::read(handles->input, buffer, size);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
        made.again = true;
    } else if (count < 0) {
        made.count = -1;
        made.failure = std::strerror(errno);
    } else {
        made.count = count;
    }
    return made;
}

bool FeedEnds::write(std::string_view bytes) {
    const char* at = bytes.data();
    std::size_t count = bytes.size();
    while (count > 0) {
        if (handles->waitFor(handles->writeSide, POLLOUT, -1) == Wake::Stopped) {
            return false;
        }
        const ssize_t written = ::write(handles->writeSide, at, count);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;  // EPIPE: nobody reads any more
        }
        at += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

void FeedEnds::endInput() { closeIfOpen(handles->writeSide); }

void FeedEnds::stop(std::thread& feedThread) {
    if (feedThread.joinable()) {
        const std::uint64_t one = 1;
        const ssize_t ignored = ::write(handles->stopSignal, &one, sizeof one);
        static_cast<void>(ignored);
        feedThread.join();
    }
}

}  // namespace sim
