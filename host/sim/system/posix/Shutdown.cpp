#include "run/Shutdown.h"

#include "run/Failure.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace sim {
namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A closed terminal or a dropped session: the run ends as for the others.
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

Shutdown::Shutdown() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals = signalfd(-1, &set, SFD_CLOEXEC);
    finished = eventfd(0, EFD_CLOEXEC);
    if (signals < 0 || finished < 0) {
        throw Failure(std::string("cannot watch for Ctrl-C: ") + std::strerror(errno));
    }
}

Shutdown::~Shutdown() {
    if (signals >= 0) {
        close(signals);
    }
    if (finished >= 0) {
        close(finished);
    }
}

void Shutdown::notifyFinished() noexcept {
    const std::uint64_t one = 1;
    const ssize_t ignored = write(finished, &one, sizeof one);
    static_cast<void>(ignored);
}

Shutdown::Reason Shutdown::wait(bool orFinished) {
    return waitForEither(orFinished ? finished : -1) ? Reason::Finished : Reason::Interrupted;
}

std::optional<Shutdown::Reason> Shutdown::waitWithin(std::chrono::milliseconds longest) {
    bool timedOut = false;
    const bool finishedFirst = waitForEither(finished, static_cast<int>(longest.count()), &timedOut);
    if (timedOut) {
        return std::nullopt;
    }
    return finishedFirst ? Reason::Finished : Reason::Interrupted;
}

bool Shutdown::waitFor(int ready) { return waitForEither(ready); }

bool Shutdown::interruptionPending() const {
    pollfd watched{signals, POLLIN, 0};
    return poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0;
}

bool Shutdown::waitForEither(int other, int timeoutMs, bool* timedOut) {
    pollfd watched[2] = {{signals, POLLIN, 0}, {other, POLLIN, 0}};
    for (;;) {
        const int ready = poll(watched, other >= 0 ? 2 : 1, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0 && timedOut != nullptr) {
            *timedOut = true;
            return false;
        }
        if (ready < 0) {
            throw Failure(std::string("cannot wait for the end of the run: ") +
                          std::strerror(errno));
        }
        if ((watched[0].revents & POLLIN) != 0) {
            signalfd_siginfo taken{};
            const ssize_t ignored = read(signals, &taken, sizeof taken);
            static_cast<void>(ignored);
            // This thread takes the next one, with its default action.
            const sigset_t set = stopSignals();
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            return false;
        }
        if ((watched[1].revents & POLLIN) != 0) {
            return true;
        }
    }
}

}  // namespace sim
