// LoadLibraryW and its companions over dlopen. Each LoadLibraryW that succeeds holds
// one dlopen reference and each FreeLibrary gives one back, so the system unloads a
// module exactly when its last reference here goes; the count kept beside it only
// decides when DllMain hears of it.
#include <platform/Loader.h>
#include <standin/Faults.h>

#include "FaultCounter.h"

#include <dlfcn.h>
#include <link.h>

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

typedef BOOL(WINAPI* EntryRoutine)(HINSTANCE instance, DWORD reason, LPVOID reserved);

constexpr DWORD wcErrInvalidChars = 0x80;  // WC_ERR_INVALID_CHARS
constexpr UINT_PTR firstNameAddress = 0x10000;  // below it, a "name" is an ordinal

enum class State { attaching, attached, detaching };

struct Module {
    long references;
    EntryRoutine entry;  // null when the module has no DllMain
    State state;
};

// Keyed by the dlopen handle, which is also the HMODULE: dlopen answers the same
// handle for every path that reaches one file.
struct Loader {
    std::recursive_mutex lock;
    std::unordered_map<void*, Module> modules;
};

// Never destroyed: a library may be freed while the process exits.
Loader& loader() {
    static Loader* const instance = new Loader;
    return *instance;
}

HMODULE moduleOf(void* handle) { return static_cast<HMODULE>(handle); }

// Entry routines announced by the static initialisation of the modules that dlopen
// is loading on this thread, the module asked for and those it depends on.
thread_local std::vector<EntryRoutine>* announcedEntries = nullptr;

// The path as the file system spells it; empty when it cannot be spelt there.
std::string narrowPath(LPCWSTR path) {
    const int length =
        WideCharToMultiByte(CP_UTF8, wcErrInvalidChars, path, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return std::string();
    }
    std::string narrow(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, wcErrInvalidChars, path, -1, &narrow[0], length, nullptr,
                        nullptr);
    narrow.pop_back();
    for (char& c : narrow) {
        if (c == '\\') {
            c = '/';
        }
    }
    return narrow;
}

// dlsym also searches the libraries a module depends on; an address is the module's
// own export only when it lies in the module itself.
bool liesInModule(void* handle, void* address) {
    link_map* own = nullptr;
    link_map* holder = nullptr;
    Dl_info info;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 ||
        dladdr1(address, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 ||
        holder != own) {
        return false;
    }
    return true;
}

void* ownExport(void* handle, const char* name) {
    void* const address = dlsym(handle, name);
    return address != nullptr && liesInModule(handle, address) ? address : nullptr;
}

// The module's announced entry routine, else its exported DllMain, else none.
EntryRoutine entryOf(void* handle, const std::vector<EntryRoutine>& announced) {
    for (EntryRoutine routine : announced) {
        if (liesInModule(handle, reinterpret_cast<void*>(routine))) {
            return routine;
        }
    }
    return reinterpret_cast<EntryRoutine>(ownExport(handle, "DllMain"));
}

template <typename Result>
Result fail(DWORD error) {
    SetLastError(error);
    return Result();
}

// With the loader lock held.
HMODULE load(Loader& l, const std::string& path) {
    std::vector<EntryRoutine> announced;
    announced.reserve(4);
    std::vector<EntryRoutine>* const outer = std::exchange(announcedEntries, &announced);
    void* const handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    announcedEntries = outer;
    if (handle == nullptr) {
        return fail<HMODULE>(ERROR_MOD_NOT_FOUND);
    }
    const auto found = l.modules.find(handle);
    if (found != l.modules.end()) {
        // Only DllMain, on this thread, can ask for a module while it detaches; it
        // cannot have it back.
        if (found->second.state == State::detaching) {
            dlclose(handle);
            return fail<HMODULE>(ERROR_DLL_INIT_FAILED);
        }
        ++found->second.references;
        return moduleOf(handle);
    }

    const EntryRoutine entry = entryOf(handle, announced);
    try {
        l.modules.emplace(handle, Module{1, entry, State::attaching});
    } catch (const std::bad_alloc&) {
        dlclose(handle);
        return fail<HMODULE>(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (entry == nullptr || entry(moduleOf(handle), DLL_PROCESS_ATTACH, nullptr) != FALSE) {
        l.modules.at(handle).state = State::attached;
        return moduleOf(handle);
    }
    l.modules.at(handle).state = State::detaching;
    entry(moduleOf(handle), DLL_PROCESS_DETACH, nullptr);
    // DllMain may have loaded its own module meanwhile; the failed load takes those
    // references with it.
    long references = l.modules.at(handle).references;
    l.modules.erase(handle);
    while (references-- > 0) {
        dlclose(handle);
    }
    return fail<HMODULE>(ERROR_DLL_INIT_FAILED);
}

}  // namespace

TORVEN_PLATFORM_API void WINAPI TorvenAnnounceEntryRoutine(EntryRoutine routine) {
    if (announcedEntries != nullptr && routine != nullptr) {
        try {
            announcedEntries->push_back(routine);
        } catch (const std::bad_alloc&) {
            // The module then loads without its entry routine being called; its
            // own first use fails as a module that did not initialise.
        }
    }
}

TORVEN_PLATFORM_API HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) {
    if (fileName == nullptr) {
        return fail<HMODULE>(ERROR_INVALID_PARAMETER);
    }
    if (standin::internal::strikes(standin::Fault::loadLibrary)) {
        return fail<HMODULE>(ERROR_MOD_NOT_FOUND);
    }
    try {
        const std::string path = narrowPath(fileName);
        // dlopen of an empty name would answer the program itself.
        if (path.empty()) {
            return fail<HMODULE>(ERROR_MOD_NOT_FOUND);
        }
        Loader& l = loader();
        std::lock_guard<std::recursive_mutex> hold(l.lock);
        return load(l, path);
    } catch (const std::bad_alloc&) {
        return fail<HMODULE>(ERROR_NOT_ENOUGH_MEMORY);
    }
}

TORVEN_PLATFORM_API BOOL WINAPI FreeLibrary(HMODULE module) {
    Loader& l = loader();
    std::lock_guard<std::recursive_mutex> hold(l.lock);
    const auto found = l.modules.find(module);
    // The last reference of a module whose DllMain is running is the load or the free
    // in progress; it is not DllMain's to give back.
    if (found == l.modules.end() ||
        (found->second.references == 1 && found->second.state != State::attached)) {
        return fail<BOOL>(ERROR_INVALID_HANDLE);
    }
    if (found->second.references > 1) {
        --found->second.references;
        dlclose(module);
        return TRUE;
    }
    found->second.state = State::detaching;
    const EntryRoutine entry = found->second.entry;
    if (entry != nullptr) {
        entry(module, DLL_PROCESS_DETACH, nullptr);
    }
    l.modules.erase(module);
    dlclose(module);
    return TRUE;
}

TORVEN_PLATFORM_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName) {
    Loader& l = loader();
    // Held across the lookup, so that no other thread unloads the module under it.
    std::lock_guard<std::recursive_mutex> hold(l.lock);
    if (l.modules.find(module) == l.modules.end()) {
        return fail<FARPROC>(ERROR_INVALID_HANDLE);
    }
    if (reinterpret_cast<UINT_PTR>(procName) < firstNameAddress ||
        standin::internal::strikes(standin::Fault::getProcAddress)) {
        return fail<FARPROC>(ERROR_PROC_NOT_FOUND);
    }
    void* const address = ownExport(module, procName);
    if (address == nullptr) {
        return fail<FARPROC>(ERROR_PROC_NOT_FOUND);
    }
    return reinterpret_cast<FARPROC>(address);
}

TORVEN_PLATFORM_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE module) {
    Loader& l = loader();
    std::lock_guard<std::recursive_mutex> hold(l.lock);
    if (l.modules.find(module) == l.modules.end()) {
        return fail<BOOL>(ERROR_INVALID_HANDLE);
    }
    return TRUE;
}
