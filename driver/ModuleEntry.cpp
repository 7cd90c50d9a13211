// The module's entry routine and exports: the framework host learns the framework
// version it was built for, takes the class object of the driver entry object, and
// asks whether the module may go.
#include "driver/DriverClass.h"
#include "driver/LocationDriver.h"
#include "driver/ModuleLock.h"
#include "driver/Tracing.h"

#include <platform/ComBase.h>
#include <platform/CriticalSection.h>
#include <platform/Loader.h>

#include <atomic>
#include <new>

#if defined(__GNUC__) && !defined(_WIN32)
#define TORVEN_EXPORT __attribute__((visibility("default")))
#else
#define TORVEN_EXPORT  // the module-definition file names the exports
#endif

namespace torven {
namespace {

// The module locks LockServer(TRUE) took and LockServer(FALSE) has not given back.
// An unlock without a lock of its own gives nothing back: it would take a lock that
// a live object holds, and the module could be unloaded under that object. A lock
// is counted here only once the module holds it, and uncounted before it is given
// back, so the module's count never falls below what objects and these hold.
std::atomic<LONG> serverLocks{0};

// Makes driver entry objects. Its own references do not hold the module.
class ClassFactory final : public ComObject<ClassFactory, IClassFactory> {
public:
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        ComPtr<LocationDriver> driver(newComObject<LocationDriver>());
        if (!driver) {
            return E_OUTOFMEMORY;
        }
        return driver->QueryInterface(riid, object);  // a refusal destroys the driver
    }

    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) {
            lockModule();
            serverLocks.fetch_add(1, std::memory_order_relaxed);
            return S_OK;
        }
        LONG held = serverLocks.load(std::memory_order_relaxed);
        while (held > 0 &&
               !serverLocks.compare_exchange_weak(held, held - 1, std::memory_order_relaxed)) {
        }
        if (held > 0) {
            unlockModule();
        }
        return S_OK;
    }
};

// Made at process attach; null when the module did not initialise.
CriticalSection* classObjectLock = nullptr;
// Made on first request and kept for the module's life.
std::atomic<ClassFactory*> classObject{nullptr};

ClassFactory* theClassObject() noexcept {
    ClassFactory* factory = classObject.load(std::memory_order_acquire);
    if (factory == nullptr) {
        CriticalSectionLock lock(*classObjectLock);
        factory = classObject.load(std::memory_order_relaxed);
        if (factory == nullptr) {
            factory = newComObject<ClassFactory>();
            if (factory != nullptr) {
                factory->AddRef();  // the module's own, given back at detach
                classObject.store(factory, std::memory_order_release);
            }
        }
    }
    return factory;
}

BOOL attach(HINSTANCE module) noexcept {
    registerTracing();
    DisableThreadLibraryCalls(module);
    classObjectLock = new (std::nothrow) CriticalSection();
    return classObjectLock != nullptr ? TRUE : FALSE;
}

void detach() noexcept {
    unregisterTracing();
    if (ClassFactory* factory = classObject.exchange(nullptr)) {
        factory->Release();
    }
    delete classObjectLock;
    classObjectLock = nullptr;
}

}  // namespace
}  // namespace torven

extern "C" {

// The framework version the driver is built for, which the framework reads at load.
TORVEN_EXPORT extern const UMDF_VERSION_DATA Microsoft_WDF_UMDF_Version;
const UMDF_VERSION_DATA Microsoft_WDF_UMDF_Version = {1, 9, 0};

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return torven::attach(module);
    case DLL_PROCESS_DETACH:
        torven::detach();
        return TRUE;
    default:
        return TRUE;
    }
}

TORVEN_EXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                          LPVOID* object) {
    if (torven::classObjectLock == nullptr) {
        return E_UNEXPECTED;
    }
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (!IsEqualCLSID(clsid, torven::CLSID_TorvenLocationDriver)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    torven::ClassFactory* factory = torven::theClassObject();
    if (factory == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT result = factory->QueryInterface(riid, object);
    if (SUCCEEDED(result) && *object == nullptr) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return result;
}

TORVEN_EXPORT HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
    return torven::moduleLockCount() == 0 ? S_OK : S_FALSE;
}

// Installation writes nothing through the module; both do nothing.
static HRESULT registration() { return S_OK; }

TORVEN_EXPORT HRESULT STDMETHODCALLTYPE DllRegisterServer() { return registration(); }
TORVEN_EXPORT HRESULT STDMETHODCALLTYPE DllUnregisterServer() { return registration(); }

}  // extern "C"

TORVEN_MODULE_ENTRY_ROUTINE(DllMain)
