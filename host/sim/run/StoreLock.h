// The device's property store, held by a run only while its driver reads or makes
// the persistent identifier, so that runs side by side go on together.
//
// The driver reads the identifier, and makes and stores one when there is none, as
// it prepares its hardware. Two runs doing that at once on a store without one would
// each make an identifier and keep only one of them, so a run locks the store before
// its driver starts and lets it go once the driver has prepared: the lock is
// "<store>.lock" beside it, locked with fcntl so that the system lets it go with its
// process, and removed by the run that holds it. A run that finds it locked waits a
// while, then gives up and says which process holds it. Where no lock file can be made
// beside the store, no run can write the store either, and the run goes on without.
// (On Windows the store is a registry key, and the lock a mutex named after it.)
//
// A store the run made is removed again when the run ends before the sensor reported
// its identifier: a run that failed, or was stopped, before that leaves no store
// behind. Another run may have read that store's identifier in the meantime, so the
// run that made it leaves its process identifier in the lock file when it lets go,
// and every other run that takes the lock removes the file: at the end the store is
// removed, under the lock again, only while the lock file still names this run.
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
    // Removes a store the run made and did not keep, which no other run has taken up,
    // and the lock file when this run is the last to have it.
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // The driver has read or made its identifier: other runs may take the store now.
    void release() noexcept;

    // The sensor has reported its identifier: the store stays whatever comes next.
    void keep() noexcept { kept = true; }

private:
    enum class Attempt { locked, held, impossible };
    Attempt tryLock(std::string& holder);
    // Waits up to patience; false when the lock could not be had.
    bool lockAgain();

    const std::string store;
    std::string lockFile;
    int fd = -1;
    bool existed = false;
    bool kept = false;
    bool released = false;
    // The lock file was left naming this run, whose store no other run has taken up.
    bool claimed = false;
    void* mutex = nullptr;  // Windows: the mutex named after the store's key, while held
};

}  // namespace sim
