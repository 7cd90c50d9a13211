// Windows: the store is a registry key, whose values the framework library writes
// one at a time under the registry's own locking; no file to lock or remove.
#include "run/StoreLock.h"

namespace sim {

StoreLock::StoreLock(const std::string& storeFile) : store(storeFile) {}

StoreLock::~StoreLock() = default;

void StoreLock::release() noexcept {}

}  // namespace sim
