// Critical sections as Windows makes them: an entry that finds the section free
// takes it with one atomic exchange and no call into the kernel; only a thread that
// finds it held sleeps, on the section's own state word (a futex), until a leave
// wakes it. The state is the classic three-valued one: 0 free, 1 held, 2 held with
// a thread that may be asleep, so that a leave without waiters wakes nobody.
#include <platform/Kernel.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>


namespace {

constexpr int freeState = 0;
constexpr int heldState = 1;
constexpr int waitedState = 2;

int exchange(int* word, int value) noexcept {
    return __atomic_exchange_n(word, value, __ATOMIC_ACQUIRE);
}

bool take(LPCRITICAL_SECTION section) noexcept {
    int expected = freeState;
    return __atomic_compare_exchange_n(&section->lockState, &expected, heldState, false,
                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// Sleeps while the state is still waitedState; a wake or a change of it ends the
// sleep, and the caller looks again.
void sleepWhileWaited(LPCRITICAL_SECTION section) noexcept {
    syscall(SYS_futex, &section->lockState, FUTEX_WAIT_PRIVATE, waitedState, nullptr,
            nullptr, 0);
}

void wakeOne(LPCRITICAL_SECTION section) noexcept {
    syscall(SYS_futex, &section->lockState, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Another thread may change the owner at any time, but never to this thread's id:
// a relaxed read that finds this thread is exact.
bool ownedBy(LPCRITICAL_SECTION section, pthread_t self) noexcept {
    return __atomic_load_n(&section->owningThread, __ATOMIC_RELAXED) == self;
}

void own(LPCRITICAL_SECTION section, pthread_t self) noexcept {
    __atomic_store_n(&section->owningThread, self, __ATOMIC_RELAXED);
    section->recursionCount = 1;
}

void initialize(LPCRITICAL_SECTION section) noexcept {
    section->lockState = freeState;
    section->recursionCount = 0;
    section->owningThread = 0;
}

}  // namespace

TORVEN_PLATFORM_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    initialize(section);
}

TORVEN_PLATFORM_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(
    LPCRITICAL_SECTION section, DWORD /*spinCount*/) {
    initialize(section);
    return TRUE;
}

// A section found free cannot be this thread's already, so the free case, the
// common one, asks nothing else.
TORVEN_PLATFORM_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
    if (take(section)) {
        own(section, pthread_self());
        return;
    }
    const pthread_t self = pthread_self();
    if (ownedBy(section, self)) {
        ++section->recursionCount;
        return;
    }
    // Marked as waited for before sleeping, so that the holder's leave wakes a
    // thread; whoever takes it so leaves it marked, which costs at most one needless
    // wake.
    while (exchange(&section->lockState, waitedState) != freeState) {
        sleepWhileWaited(section);
    }
    own(section, self);
}

TORVEN_PLATFORM_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    if (take(section)) {
        own(section, pthread_self());
        return TRUE;
    }
    const pthread_t self = pthread_self();
    if (ownedBy(section, self)) {
        ++section->recursionCount;
        return TRUE;
    }
    return FALSE;
}

TORVEN_PLATFORM_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (--section->recursionCount > 0) {
        return;
    }
    __atomic_store_n(&section->owningThread, pthread_t{0}, __ATOMIC_RELAXED);
    if (__atomic_exchange_n(&section->lockState, freeState, __ATOMIC_RELEASE) == waitedState) {
        wakeOne(section);
    }
}

TORVEN_PLATFORM_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION /*section*/) {}
