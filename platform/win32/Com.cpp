// The COM runtime: per-thread initialisation, the in-process class registry behind
// CoCreateInstance, new GUIDs and the registry string form of a GUID.
#include <platform/Com.h>
#include <standin/ClassRegistry.h>
#include <standin/Faults.h>

#include "FaultCounter.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

TORVEN_PLATFORM_API const IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
TORVEN_PLATFORM_API const IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
TORVEN_PLATFORM_API const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace {

constexpr DWORD errorAccessDenied = 5;        // ERROR_ACCESS_DENIED
constexpr DWORD errorTooManyOpenFiles = 4;    // ERROR_TOO_MANY_OPEN_FILES
constexpr DWORD errorReadFault = 30;          // ERROR_READ_FAULT
constexpr DWORD errorGenFailure = 31;         // ERROR_GEN_FAILURE

// ---- Initialisation ----

constexpr DWORD knownInitFlags = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE |
                                 COINIT_SPEED_OVER_MEMORY;

struct Apartment {
    ULONG initialisations = 0;
    DWORD model = COINIT_MULTITHREADED;  // meaningful only while initialisations > 0
};

thread_local Apartment apartment;

// ---- Class registry ----

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const {
        return std::memcmp(&a, &b, sizeof(GUID)) < 0;
    }
};

struct ClassRegistry {
    std::mutex mutex;
    std::map<CLSID, standin::CreateInstanceFunction, GuidLess> classes;
    std::map<CLSID, unsigned, GuidLess> armedFailures;  // calls left until the failure
};

// Created on first use, so that classes can register from static initialisers
// anywhere in the library, and never destroyed, so that they can unregister from
// static destructors that run after this file's would have.
ClassRegistry& registry() {
    static ClassRegistry* const instance = new ClassRegistry;
    return *instance;
}

// ---- GUID strings ----

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" without its terminator.
constexpr size_t guidStringLength = 38;
constexpr size_t hyphenPositions[] = {9, 14, 19, 24};

constexpr OLECHAR hexDigits[] = L"0123456789ABCDEF";

// Writes `digits` hexadecimal digits of value, most significant first.
OLECHAR* putHex(OLECHAR* out, unsigned long value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = hexDigits[value & 0xFu];
        value >>= 4;
    }
    return out + digits;
}

void formatGuid(const GUID& guid, OLECHAR* out) {
    *out++ = L'{';
    out = putHex(out, guid.Data1, 8);
    *out++ = L'-';
    out = putHex(out, guid.Data2, 4);
    *out++ = L'-';
    out = putHex(out, guid.Data3, 4);
    *out++ = L'-';
    out = putHex(out, guid.Data4[0], 2);
    out = putHex(out, guid.Data4[1], 2);
    *out++ = L'-';
    for (int i = 2; i < 8; ++i) {
        out = putHex(out, guid.Data4[i], 2);
    }
    *out++ = L'}';
    *out = L'\0';
}

// Only the ASCII digits and letters: iswxdigit would take whatever the locale calls
// a digit.
int hexValue(OLECHAR c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    return -1;
}

bool readHex(const OLECHAR* text, int digits, unsigned long& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) {
            return false;
        }
        value = (value << 4) | static_cast<unsigned long>(digit);
    }
    return true;
}

bool parseGuid(const OLECHAR* text, GUID& guid) {
    // Stops at the first terminator, so a short string is never read past its end.
    for (size_t i = 0; i < guidStringLength; ++i) {
        if (text[i] == L'\0') {
            return false;
        }
    }
    if (text[guidStringLength] != L'\0' || text[0] != L'{' ||
        text[guidStringLength - 1] != L'}') {
        return false;
    }
    for (size_t position : hyphenPositions) {
        if (text[position] != L'-') {
            return false;
        }
    }
    unsigned long data1 = 0;
    unsigned long data2 = 0;
    unsigned long data3 = 0;
    if (!readHex(text + 1, 8, data1) || !readHex(text + 10, 4, data2) ||
        !readHex(text + 15, 4, data3)) {
        return false;
    }
    UCHAR data4[8];
    const size_t data4Positions[] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        unsigned long byte = 0;
        if (!readHex(text + data4Positions[i], 2, byte)) {
            return false;
        }
        data4[i] = static_cast<UCHAR>(byte);
    }
    guid.Data1 = static_cast<ULONG>(data1);
    guid.Data2 = static_cast<USHORT>(data2);
    guid.Data3 = static_cast<USHORT>(data3);
    std::memcpy(guid.Data4, data4, sizeof data4);
    return true;
}

// ---- Random source ----

DWORD win32ErrorOf(int error) {
    switch (error) {
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EACCES:
    case EPERM:
        return errorAccessDenied;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return errorTooManyOpenFiles;
    case ENOSYS:
        return ERROR_NOT_SUPPORTED;
    case EIO:
        return errorReadFault;
    default:
        return errorGenFailure;
    }
}

// For kernels without getrandom.
DWORD readRandomDevice(unsigned char* out, size_t size) {
    const int device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (device < 0) {
        return win32ErrorOf(errno);
    }
    DWORD result = ERROR_SUCCESS;
    size_t filled = 0;
    while (filled < size) {
        const ssize_t got = read(device, out + filled, size - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            result = got == 0 ? errorReadFault : win32ErrorOf(errno);
            break;
        }
        filled += static_cast<size_t>(got);
    }
    close(device);
    return result;
}

DWORD fillRandom(unsigned char* out, size_t size) {
    size_t filled = 0;
    while (filled < size) {
        const ssize_t got = getrandom(out + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ENOSYS) {
                return readRandomDevice(out + filled, size - filled);
            }
            return win32ErrorOf(errno);
        }
        filled += static_cast<size_t>(got);
    }
    return ERROR_SUCCESS;
}

}  // namespace

STDAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved != nullptr || (dwCoInit & ~knownInitFlags) != 0) {
        return E_INVALIDARG;
    }
    if (standin::internal::strikes(standin::Fault::apartmentJoin)) {
        return E_OUTOFMEMORY;
    }
    const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    if (apartment.initialisations > 0) {
        if (model != apartment.model) {
            return RPC_E_CHANGED_MODE;
        }
        ++apartment.initialisations;
        return S_FALSE;
    }
    apartment.initialisations = 1;
    apartment.model = model;
    return S_OK;
}

STDAPI_(void) CoUninitialize(void) {
    if (apartment.initialisations > 0) {
        --apartment.initialisations;
    }
}

STDAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                        LPVOID* ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (apartment.initialisations == 0) {
        return CO_E_NOTINITIALIZED;
    }
    if (pUnkOuter != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) {
        return REGDB_E_CLASSNOTREG;
    }
    standin::CreateInstanceFunction create = nullptr;
    {
        ClassRegistry& classes = registry();
        std::lock_guard<std::mutex> lock(classes.mutex);
        const auto found = classes.classes.find(rclsid);
        if (found == classes.classes.end()) {
            return REGDB_E_CLASSNOTREG;
        }
        const auto armed = classes.armedFailures.find(rclsid);
        if (armed != classes.armedFailures.end() && --armed->second == 0) {
            classes.armedFailures.erase(armed);
            return E_OUTOFMEMORY;
        }
        create = found->second;
    }
    // Outside the lock: a class may create others while it is being made.
    return create(riid, ppv);
}

STDAPI CoCreateGuid(GUID* pguid) {
    if (pguid == nullptr) {
        return E_POINTER;
    }
    unsigned char bytes[sizeof(GUID)];
    const DWORD error = fillRandom(bytes, sizeof bytes);
    if (error != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(error);
    }
    GUID guid;
    std::memcpy(&guid, bytes, sizeof guid);
    guid.Data3 = static_cast<USHORT>((guid.Data3 & 0x0FFFu) | 0x4000u);
    guid.Data4[0] = static_cast<UCHAR>((guid.Data4[0] & 0x3Fu) | 0x80u);
    *pguid = guid;
    return S_OK;
}

STDAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (lplpsz == nullptr) {
        return E_INVALIDARG;
    }
    *lplpsz = static_cast<LPOLESTR>(CoTaskMemAlloc((guidStringLength + 1) * sizeof(OLECHAR)));
    if (*lplpsz == nullptr) {
        return E_OUTOFMEMORY;
    }
    formatGuid(rclsid, *lplpsz);
    return S_OK;
}

TORVEN_PLATFORM_API int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    if (lpsz == nullptr || cchMax < static_cast<int>(guidStringLength + 1)) {
        return 0;
    }
    formatGuid(rguid, lpsz);
    return static_cast<int>(guidStringLength + 1);
}

// Windows also takes a ProgID here; the stand-in has none, so only the registry
// form is read. A null string stands for GUID_NULL, as on Windows.
STDAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (pclsid == nullptr) {
        return E_INVALIDARG;
    }
    if (lpsz == nullptr) {
        *pclsid = GUID_NULL;
        return S_OK;
    }
    return parseGuid(lpsz, *pclsid) ? S_OK : CO_E_CLASSSTRING;
}

namespace standin {

// A null function takes the class out, rather than leaving CoCreateInstance a null
// function to call.
void registerClass(REFCLSID clsid, CreateInstanceFunction create) {
    ClassRegistry& classes = registry();
    std::lock_guard<std::mutex> lock(classes.mutex);
    if (create == nullptr) {
        classes.classes.erase(clsid);
    } else {
        classes.classes[clsid] = create;
    }
}

void unregisterClass(REFCLSID clsid) {
    ClassRegistry& classes = registry();
    std::lock_guard<std::mutex> lock(classes.mutex);
    classes.classes.erase(clsid);
}

// Counts only the calls that would otherwise reach the class's function: one that
// fails earlier, for a bad argument or an unregistered class, does not count.
void failCreateInstance(REFCLSID clsid, unsigned nth) {
    ClassRegistry& classes = registry();
    std::lock_guard<std::mutex> lock(classes.mutex);
    if (nth == 0) {
        classes.armedFailures.erase(clsid);
    } else {
        classes.armedFailures[clsid] = nth;
    }
}

namespace internal {

void clearCreateInstanceFaults() {
    ClassRegistry& classes = registry();
    std::lock_guard<std::mutex> lock(classes.mutex);
    classes.armedFailures.clear();
}

bool createInstanceFaultPending() {
    ClassRegistry& classes = registry();
    std::lock_guard<std::mutex> lock(classes.mutex);
    return !classes.armedFailures.empty();
}

}  // namespace internal

}  // namespace standin
