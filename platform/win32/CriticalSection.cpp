#include <platform/Kernel.h>

#include <cstdlib>

namespace {

bool initializeRecursive(pthread_mutex_t* mutex) noexcept {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        return false;
    }
    const bool initialized =
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
        pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return initialized;
}

}  // namespace

TORVEN_PLATFORM_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    // Windows cannot fail here; a lock that silently does not exist would be worse
    // than stopping.
    if (!initializeRecursive(&section->mutex)) {
        std::abort();
    }
}

TORVEN_PLATFORM_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(
    LPCRITICAL_SECTION section, DWORD /*spinCount*/) {
    if (!initializeRecursive(&section->mutex)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

TORVEN_PLATFORM_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
    // Carrying on without the lock would corrupt what it guards.
    if (pthread_mutex_lock(&section->mutex) != 0) {
        std::abort();
    }
}

TORVEN_PLATFORM_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    return pthread_mutex_trylock(&section->mutex) == 0 ? TRUE : FALSE;
}

TORVEN_PLATFORM_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_unlock(&section->mutex);
}

TORVEN_PLATFORM_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_destroy(&section->mutex);
}
