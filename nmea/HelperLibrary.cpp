// Finding, loading and calling the position library.
#include "nmea/HelperLibrary.h"

#include "driver/Tracing.h"

#include <platform/Shell.h>

#include <new>
#include <string_view>

namespace torven {
namespace {

constexpr wchar_t whiteSpace[] = L" \t\r\n\v\f";
constexpr wchar_t underSystemFolder[] = L"drivers\\UMDF\\LocationHelper.dll";

std::wstring composePath() {
    WCHAR folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, SHGFP_TYPE_CURRENT, folder))) {
        return std::wstring();
    }
    folder[MAX_PATH - 1] = L'\0';
    const std::wstring_view untrimmed(folder);
    // A folder of white space alone would leave "\drivers\...", the root of whatever
    // drive is current: no place to load a library from.
    const auto first = untrimmed.find_first_not_of(whiteSpace);
    if (first == std::wstring_view::npos) {
        return std::wstring();
    }
    const auto last = untrimmed.find_last_not_of(whiteSpace);
    std::wstring path(untrimmed.substr(first, last - first + 1));
    if (path.back() != L'\\') {
        path += L'\\';
    }
    path += underSystemFolder;
    return path;
}

}  // namespace

HelperLibrary::~HelperLibrary() { reset(); }

std::wstring HelperLibrary::libraryPath() noexcept {
    std::wstring path;
    try {
        path = composePath();
    } catch (const std::bad_alloc&) {
        path.clear();
    }
    TRACE_INFO(TraceUnit::PositionLibrary, 10, path);
    return path;
}

bool HelperLibrary::load() noexcept {
    reset();
    ownsModule = 1;
    const std::wstring path = libraryPath();
    // An empty name would have the loader search for something, not load this.
    if (!path.empty()) {
        module = LoadLibraryW(path.c_str());
    }
    const WCHAR* missing = nullptr;
    if (module == nullptr) {
        missing = path.c_str();
    } else {
        startEntry = procAddressAs<LocationHelperStartFn>(
            GetProcAddress(module, "LocationHelperStart"));
        stopEntry = procAddressAs<LocationHelperStopFn>(
            GetProcAddress(module, "LocationHelperStop"));
        if (startEntry == nullptr) {
            missing = L"LocationHelperStart";
        } else if (stopEntry == nullptr) {
            missing = L"LocationHelperStop";
        }
    }
    if (missing != nullptr) {
        TRACE_ERROR(TraceUnit::PositionLibrary, 11, missing);
        reset();
        return false;
    }
    return true;
}

// The entries answer a BYTE: only the low byte of what the library returns counts.
BYTE HelperLibrary::start(const WCHAR* portName, SentenceCallback callback) noexcept {
    const BYTE result = startEntry != nullptr ? startEntry(portName, callback, portName) : 0;
    if (result == 1) {
        started = true;
    }
    TRACE_INFO(TraceUnit::PositionLibrary, 12, static_cast<LONG>(result));
    return result;
}

BYTE HelperLibrary::stop() noexcept {
    const BYTE result = stopEntry != nullptr ? stopEntry() : 0;
    if (result == 1) {
        started = false;
    }
    TRACE_INFO(TraceUnit::PositionLibrary, 13, static_cast<LONG>(result));
    return result;
}

void HelperLibrary::reset() noexcept {
    if (module != nullptr && ownsModule == 1) {
        FreeLibrary(module);
    }
    startEntry = nullptr;
    stopEntry = nullptr;
    module = nullptr;
    ownsModule = 0;
    started = false;
}

}  // namespace torven
