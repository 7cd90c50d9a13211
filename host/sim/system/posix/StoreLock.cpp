#include "run/StoreLock.h"

#include "run/Failure.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace sim {
namespace {

// Each missing folder on the way, private as the framework makes them. One that
// cannot be made is left for the framework to say.
void makeFolders(const std::string& file) {
    for (std::size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        const std::string folder = file.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return;
        }
    }
}

// Ctrl-C, SIGTERM or SIGHUP waiting to be taken: the stop signals are blocked in every
// thread and read at the run's end, so they are only looked at here.
bool stopPending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
            sigismember(&pending, SIGHUP) == 1);
}

std::string processName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "process " + std::to_string(pid)
                        : "process " + std::to_string(pid) + " (" + name + ")";
}

}  // namespace

StoreLock::StoreLock(const std::string& storeFile) : store(storeFile) {
    makeFolders(store);
    lockFile = store + ".lock";
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    std::string holder;
    for (;;) {
        // Where no file can be made beside the store, neither can the framework write
        // one: the store is only read, or the run fails with what the framework
        // answers.
        if (tryLock(holder) != Attempt::held) {
            break;
        }
        if (stopPending()) {
            throw Failure("stopped while waiting for the property store " + store +
                          ", which " + holder + " holds");
        }
        if (std::chrono::steady_clock::now() >= giveUp) {
            throw Failure("the property store " + store + " is in use by " + holder +
                          "; it was not let go within " + std::to_string(patience.count()) +
                          " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Looked at only now: the run that held the lock may have made it, or taken away
    // one it made.
    struct stat status {};
    existed = lstat(store.c_str(), &status) == 0;
}

StoreLock::Attempt StoreLock::tryLock(std::string& holder) {
    const int opened = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (opened < 0) {
        return Attempt::impossible;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(opened, F_SETLK, &whole) != 0) {
        const int error = errno;
        struct flock held {};
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        const bool asked = fcntl(opened, F_GETLK, &held) == 0 && held.l_type != F_UNLCK;
        close(opened);
        if (error != EACCES && error != EAGAIN) {
            return Attempt::impossible;  // a file system without locks
        }
        holder = asked ? processName(held.l_pid) : "another process";
        return Attempt::held;
    }
    // The holder before removed the file it locked: this lock is on nothing, unless
    // the file is still the one at the name.
    struct stat locked {};
    struct stat named {};
    if (fstat(opened, &locked) != 0 || stat(lockFile.c_str(), &named) != 0 ||
        locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
        close(opened);
        holder = "another process";
        return Attempt::held;
    }
    fd = opened;
    return Attempt::locked;
}

namespace {

// What the lock file holds while the store a run made waits for its end: the run's
// process identifier, as text.
std::size_t claimText(char (&text)[24]) {
    const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

void removeMadeStore(const std::string& store) {
    struct stat status {};
    if (lstat(store.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        unlink(store.c_str());
    }
}

}  // namespace

void StoreLock::release() noexcept {
    if (released) {
        return;
    }
    released = true;
    if (fd < 0) {
        return;
    }
    struct stat status {};
    const bool made = !existed && !kept && lstat(store.c_str(), &status) == 0 &&
                      S_ISREG(status.st_mode);
    if (made) {
        char text[24];
        const std::size_t length = claimText(text);
        claimed = length > 0 && ftruncate(fd, 0) == 0 &&
                  pwrite(fd, text, length, 0) == static_cast<ssize_t>(length);
    }
    // A lock file not left naming this run goes now, and the store is no more this
    // run's to remove than one it found.
    if (!claimed) {
        unlink(lockFile.c_str());
    }
    close(fd);  // lets the lock go
    fd = -1;
}

bool StoreLock::lockAgain() {
    try {
        const auto giveUp = std::chrono::steady_clock::now() + patience;
        std::string holder;
        for (;;) {
            switch (tryLock(holder)) {
                case Attempt::locked:
                    return true;
                case Attempt::impossible:
                    return false;
                case Attempt::held:
                    break;
            }
            if (std::chrono::steady_clock::now() >= giveUp) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } catch (...) {
        return false;
    }
}

StoreLock::~StoreLock() {
    if (claimed) {
        // Any other run that held the lock since has taken the claim away with the
        // file. Where the lock cannot be had, the store stays.
        if (!lockAgain()) {
            return;
        }
        char ours[24];
        const std::size_t length = claimText(ours);
        char found[24] = {};
        const ssize_t got = pread(fd, found, sizeof found, 0);
        if (!kept && length > 0 && got == static_cast<ssize_t>(length) &&
            std::memcmp(found, ours, length) == 0) {
            removeMadeStore(store);
        }
    } else if (!released && !kept && !existed) {
        removeMadeStore(store);
    }
    if (fd >= 0) {
        // Removed while still held, so that no other run locks a file on its way out.
        unlink(lockFile.c_str());
        close(fd);
    }
}

}  // namespace sim
