// Why the loader refused a module, in words: the system loader itself gives only
// an error code.
#pragma once

#include <platform/Kernel.h>

#include <string>

namespace sim {

// error is GetLastError() of the failed LoadLibraryW.
std::string loadFailure(const std::string& path, DWORD error);

}  // namespace sim
