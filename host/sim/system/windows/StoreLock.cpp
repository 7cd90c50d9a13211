// Windows: the store is a registry key, whose values the framework library reads and
// writes one at a time; the driver's read of its identifier and the write of a new
// one are two, so runs keep apart by a mutex named after the key, held as the POSIX
// lock file is, while the driver reads or makes its identifier. The system lets it go
// with its process. No key is removed: a registry key left is no file in anyone's way.
#include "run/StoreLock.h"

#include "run/Failure.h"

#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace sim {
namespace {

// A kernel object's name holds no backslash and is short: the key's path, in any
// case, as 64 bits of FNV-1a.
std::string mutexName(const std::string& key) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : key) {
        hash ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        hash *= 1099511628211ull;
    }
    char name[64];
    std::snprintf(name, sizeof name, "Local\\torven-sim-store-%016llx",
                  static_cast<unsigned long long>(hash));
    return name;
}

}  // namespace

StoreLock::StoreLock(const std::string& storeFile) : store(storeFile) {
    HANDLE made = CreateMutexA(nullptr, FALSE, mutexName(store).c_str());
    if (made == nullptr) {
        return;  // as where no lock file can be made: the run goes on without
    }
    const DWORD waited = WaitForSingleObject(
        made, static_cast<DWORD>(std::chrono::milliseconds(patience).count()));
    // Abandoned: the run that held it ended without letting it go, and it is ours.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        mutex = made;
        return;
    }
    CloseHandle(made);
    if (waited == WAIT_TIMEOUT) {
        throw Failure("the property store " + store +
                      " is in use by another run; it was not let go within " +
                      std::to_string(patience.count()) + " s");
    }
}

StoreLock::~StoreLock() { release(); }

// On the thread that took it, as a mutex must be: both are the run's own.
void StoreLock::release() noexcept {
    if (mutex != nullptr) {
        ReleaseMutex(static_cast<HANDLE>(mutex));
        CloseHandle(static_cast<HANDLE>(mutex));
        mutex = nullptr;
    }
}

}  // namespace sim
