#include <platform/Kernel.h>

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

TORVEN_PLATFORM_API DWORD WINAPI GetLastError(void) { return lastError; }

TORVEN_PLATFORM_API void WINAPI SetLastError(DWORD error) { lastError = error; }
