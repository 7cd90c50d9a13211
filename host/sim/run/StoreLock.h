// The device's property store, held for the life of a run.
//
// Two runs on one store would each make an identifier and keep only one of them, so a
// run locks the store before its driver starts and until it has stopped: the lock is
// "<store>.lock" beside it, locked with fcntl so that the system lets it go with its
// process, and removed by the run that holds it. A second run waits for it a while,
// then gives up and says which process holds it. Where no lock file can be made
// beside the store, no run can write the store either, and the run goes on without.
//
// A store the run made is removed again when the run ends before the sensor reported
// its identifier: a run that failed, or was stopped, before that leaves no store
// behind.
#pragma once

#include <chrono>
#include <string>

namespace sim {

class StoreLock {
public:
    static constexpr std::chrono::seconds patience{5};

    // Makes the store's folder if need be and takes the lock, waiting up to patience
    // for another run to let it go. Throws Failure when the other run keeps it, or
    // when Ctrl-C comes first.
    explicit StoreLock(const std::string& storeFile);
    // Removes a store the run made and did not keep, then the lock.
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // The sensor has reported its identifier: the store stays whatever comes next.
    void keep() noexcept { kept = true; }

private:
    enum class Attempt { locked, held, impossible };
    Attempt tryLock(std::string& holder);

    const std::string store;
    std::string lockFile;
    int fd = -1;
    bool existed = false;
    bool kept = false;
};

}  // namespace sim
