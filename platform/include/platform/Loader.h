// Dynamic libraries: loading by path, looking up exports, the module entry routine.
//
// Elsewhere than Windows the stand-in loads shared objects with dlopen. A "\" in a
// path is a "/". A module that announces its entry routine with
// TORVEN_MODULE_ENTRY_ROUTINE (as a Windows image names it in its header, without
// exporting it), or else exports DllMain, has it called as Windows does: with
// DLL_PROCESS_ATTACH on its first load (returning FALSE fails that load, after a
// DLL_PROCESS_DETACH) and with DLL_PROCESS_DETACH when its last reference is freed,
// both with a null reserved pointer. Thread notifications are never sent.
//
// Like Windows' loader lock, one recursive lock serialises loading, freeing and the
// calls of DllMain. DllMain may call back into the loader on its own thread (for its
// own exports, DisableThreadLibraryCalls, another library); it must not wait for a
// thread that loads or frees a library, which would wait for it in turn.
#pragma once

#include <platform/Kernel.h>

#ifndef _WIN32

typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef INT_PTR(WINAPI* FARPROC)();

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define ERROR_DLL_INIT_FAILED 1114L

// Null with ERROR_MOD_NOT_FOUND when there is no loadable module at the path,
// ERROR_INVALID_PARAMETER for a null path, ERROR_DLL_INIT_FAILED when DllMain refused
// the attach. Loading a loaded module again adds a reference and calls nothing.
TORVEN_PLATFORM_API HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);

// Drops one reference. FALSE with ERROR_INVALID_HANDLE for a module not loaded.
TORVEN_PLATFORM_API BOOL WINAPI FreeLibrary(HMODULE module);

// Only the module's own exports count, not those of the libraries it depends on.
// There are no ordinals here: a name below 0x10000 is not followed and is not found.
// Null with ERROR_PROC_NOT_FOUND, or ERROR_INVALID_HANDLE for a module not loaded.
TORVEN_PLATFORM_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);

// TRUE for a loaded module (there are no thread notifications to turn off), else
// FALSE with ERROR_INVALID_HANDLE.
TORVEN_PLATFORM_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);

// Called by a module's static initialisation while LoadLibraryW loads it; outside a
// load it does nothing.
TORVEN_PLATFORM_API void WINAPI TorvenAnnounceEntryRoutine(BOOL(WINAPI* routine)(HINSTANCE,
                                                                                DWORD, LPVOID));

#define TORVEN_MODULE_ENTRY_ROUTINE(routine)                                        \
    namespace {                                                                     \
    [[maybe_unused]] const bool torvenEntryRoutineAnnounced =                       \
        (TorvenAnnounceEntryRoutine(routine), true);                                \
    }

#else

// The image names its entry routine; nothing to announce.
#define TORVEN_MODULE_ENTRY_ROUTINE(routine)

#endif  // _WIN32

namespace torven {

// An export's address as the function type it really has. A FARPROC cast straight to
// another function type draws -Wcast-function-type; void (*)() is the type that
// converts to any other without it.
template <typename Function>
Function procAddressAs(FARPROC address) noexcept {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

}  // namespace torven
