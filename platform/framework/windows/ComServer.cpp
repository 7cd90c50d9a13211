// Windows: this library as an in-process COM server for the classes the framework
// and the sensor platform provide (the class extension and the three portable-device
// containers). Each class adds itself to the module's own table as the library is
// loaded (standin::registerClass); DllGetClassObject serves the table, so a driver's
// CoCreateInstance goes through the system's activation: the registry's
// InprocServer32 key names this file, the system loads it and asks it for a class
// object.
//
// DllRegisterServer writes HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 for every
// class in the table, its default value the module's path and ThreadingModel "Both",
// as the system's own in-process servers are registered. Those identifiers are the
// system's own classes': Wine has none of them, but on Windows registering would
// replace the system's sensor class extension and portable-device containers, and
// unregistering would delete them. So both run under Wine only and refuse elsewhere.
#include <standin/ClassRegistry.h>
#include <standin/Faults.h>

#include <platform/ComBase.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Registered {
    CLSID clsid;
    standin::CreateInstanceFunction create;
};

// Constructed on first use: the classes register from their files' static
// initialisers, in an order the linker chooses.
struct ClassTable {
    std::mutex lock;
    std::vector<Registered> classes;
};

ClassTable& table() {
    static ClassTable* const classes = new ClassTable;
    return *classes;
}

standin::CreateInstanceFunction findClass(REFCLSID clsid) {
    ClassTable& classes = table();
    std::lock_guard<std::mutex> hold(classes.lock);
    for (const Registered& each : classes.classes) {
        if (IsEqualCLSID(each.clsid, clsid)) {
            return each.create;
        }
    }
    return nullptr;
}

std::atomic<long> serverLocks{0};
HMODULE thisModule = nullptr;

class ClassObject final : public torven::ComObject<ClassObject, IClassFactory> {
public:
    explicit ClassObject(standin::CreateInstanceFunction function) noexcept
        : create(function) {}

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        return create(riid, object);
    }

    STDMETHODIMP LockServer(BOOL lock) override {
        serverLocks.fetch_add(lock ? 1 : -1);
        return S_OK;
    }

private:
    const standin::CreateInstanceFunction create;
};

std::wstring guidText(REFGUID guid) {
    WCHAR text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

LONG setString(HKEY key, const wchar_t* name, const std::wstring& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

// Wine's own ntdll exports wine_get_version; Windows' does not.
bool runningUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// S_OK under Wine; elsewhere says why not, on standard error and to a debugger, and
// returns the refusal (0x80070032, "The request is not supported", which regsvr32
// shows).
HRESULT allowedOnlyUnderWine(const char* entry, const char* wouldDo) {
    if (runningUnderWine()) {
        return S_OK;
    }
    char text[512];
    std::snprintf(text, sizeof text,
                  "TorvenPlatform.dll: %s refused: this is not Wine. The classes it serves "
                  "stand in for Windows' own sensor class extension and portable-device "
                  "classes, whose registration it would %s.\n",
                  entry, wouldDo);
    std::fputs(text, stderr);
    std::fflush(stderr);
    OutputDebugStringA(text);
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
}

}  // namespace

namespace standin {

void registerClass(REFCLSID clsid, CreateInstanceFunction create) {
    unregisterClass(clsid);
    if (create == nullptr) {
        return;
    }
    ClassTable& classes = table();
    std::lock_guard<std::mutex> hold(classes.lock);
    classes.classes.push_back({clsid, create});
}

void unregisterClass(REFCLSID clsid) {
    ClassTable& classes = table();
    std::lock_guard<std::mutex> hold(classes.lock);
    for (auto at = classes.classes.begin(); at != classes.classes.end(); ++at) {
        if (IsEqualCLSID(at->clsid, clsid)) {
            classes.classes.erase(at);
            return;
        }
    }
}

}  // namespace standin

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        thisModule = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    const standin::CreateInstanceFunction create = findClass(rclsid);
    if (create == nullptr) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    torven::ComPtr<ClassObject> object(torven::newComObject<ClassObject>(create));
    if (!object) {
        return E_OUTOFMEMORY;
    }
    return object->QueryInterface(riid, ppv);
}

// Unloadable once no object of the library's classes lives and no client holds it.
STDAPI DllCanUnloadNow() {
    return standin::outstanding().objects == 0 && serverLocks.load() == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer() {
    const HRESULT allowed = allowedOnlyUnderWine("DllRegisterServer", "replace");
    if (FAILED(allowed)) {
        return allowed;
    }
    WCHAR path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(thisModule, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    std::vector<CLSID> clsids;
    {
        ClassTable& classes = table();
        std::lock_guard<std::mutex> hold(classes.lock);
        for (const Registered& each : classes.classes) {
            clsids.push_back(each.clsid);
        }
    }
    for (const CLSID& clsid : clsids) {
        const std::wstring keyName = L"CLSID\\" + guidText(clsid) + L"\\InprocServer32";
        HKEY key = nullptr;
        LONG result = RegCreateKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, nullptr, 0,
                                      KEY_SET_VALUE, nullptr, &key, nullptr);
        if (result == ERROR_SUCCESS) {
            result = setString(key, nullptr, path);
            if (result == ERROR_SUCCESS) {
                result = setString(key, L"ThreadingModel", L"Both");
            }
            RegCloseKey(key);
        }
        if (result != ERROR_SUCCESS) {
            return HRESULT_FROM_WIN32(static_cast<DWORD>(result));
        }
    }
    return S_OK;
}

STDAPI DllUnregisterServer() {
    const HRESULT allowed = allowedOnlyUnderWine("DllUnregisterServer", "delete");
    if (FAILED(allowed)) {
        return allowed;
    }
    std::vector<CLSID> clsids;
    {
        ClassTable& classes = table();
        std::lock_guard<std::mutex> hold(classes.lock);
        for (const Registered& each : classes.classes) {
            clsids.push_back(each.clsid);
        }
    }
    for (const CLSID& clsid : clsids) {
        const std::wstring keyName = L"CLSID\\" + guidText(clsid);
        const LONG result = RegDeleteTreeW(HKEY_CLASSES_ROOT, keyName.c_str());
        if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
            return HRESULT_FROM_WIN32(static_cast<DWORD>(result));
        }
    }
    return S_OK;
}
