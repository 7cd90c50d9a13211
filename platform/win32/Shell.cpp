// SHGetFolderPathW for the system folder, the only one the stand-in has.
#include <platform/Shell.h>

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr DWORD mbErrInvalidChars = 0x8;  // MB_ERR_INVALID_CHARS
constexpr char folderVariable[] = "TORVEN_SYSTEM_FOLDER";

// The folder of this library, absolute; empty when it cannot be told.
std::string libraryFolder() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&SHGetFolderPathW), &info) == 0 ||
        info.dli_fname == nullptr) {
        return std::string();
    }
    // Freed however the copy ends, running out of memory included.
    const std::unique_ptr<char, void (*)(void*)> resolved(realpath(info.dli_fname, nullptr),
                                                          free);
    if (!resolved) {
        return std::string();
    }
    const std::string folder(resolved.get());
    const std::string::size_type slash = folder.rfind('/');
    return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

// The folder as UTF-8 bytes; false when there is none. Throws std::bad_alloc when
// memory runs out.
bool systemFolder(std::string& folder) {
    if (const char* configured = getenv(folderVariable)) {
        folder = configured;
        return true;
    }
    folder = libraryFolder();
    if (folder.empty()) {
        return false;
    }
    folder += "/system";
    return true;
}

HRESULT folderPath(LPWSTR path) {
    std::string folder;
    if (!systemFolder(folder)) {
        return E_FAIL;
    }
    if (folder.empty()) {
        return S_OK;
    }
    // More bytes than characters fit can still be few enough characters; the
    // conversion tells.
    if (folder.size() > INT_MAX) {
        return E_FAIL;
    }
    const int written = MultiByteToWideChar(CP_UTF8, mbErrInvalidChars, folder.data(),
                                            static_cast<int>(folder.size()), path, MAX_PATH - 1);
    if (written == 0) {
        path[0] = L'\0';
        return E_FAIL;
    }
    path[written] = L'\0';
    return S_OK;
}

}  // namespace

TORVEN_PLATFORM_API HRESULT WINAPI SHGetFolderPathW(HWND /*owner*/, int csidl,
                                                    HANDLE /*token*/, DWORD flags,
                                                    LPWSTR path) {
    if (path == nullptr) {
        return E_INVALIDARG;
    }
    path[0] = L'\0';
    if ((csidl & ~CSIDL_FLAG_MASK) != CSIDL_SYSTEM ||
        (flags != SHGFP_TYPE_CURRENT && flags != SHGFP_TYPE_DEFAULT)) {
        return E_INVALIDARG;
    }
    try {
        return folderPath(path);
    } catch (const std::bad_alloc&) {
        path[0] = L'\0';
        return E_OUTOFMEMORY;
    }
}
