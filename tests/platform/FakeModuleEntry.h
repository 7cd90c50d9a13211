// What each fake driver module of the tests has as a COM server: its module lock
// count, the class object that makes its driver entry, and DllGetClassObject's work.
// Included by one source file per module, so each module has its own count.
#pragma once

#include <platform/ComBase.h>

#include <atomic>

namespace {

std::atomic<long> moduleLocks{0};

// Held by every object of the module that must keep it loaded.
class ModuleLock {
public:
    ModuleLock() noexcept { moduleLocks.fetch_add(1); }
    ~ModuleLock() { moduleLocks.fetch_sub(1); }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;
};

template <typename DriverEntry>
class FakeClassFactory final
    : public torven::ComObject<FakeClassFactory<DriverEntry>, IClassFactory> {
public:
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        torven::ComPtr<DriverEntry> entry(torven::newComObject<DriverEntry>());
        return entry ? entry->QueryInterface(riid, object) : E_OUTOFMEMORY;
    }

    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) {
            moduleLocks.fetch_add(1);
        } else {
            moduleLocks.fetch_sub(1);
        }
        return S_OK;
    }
};

// DllGetClassObject for a module serving the one class served.
template <typename DriverEntry>
HRESULT getClassObject(REFCLSID clsid, REFCLSID served, REFIID riid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (!IsEqualCLSID(clsid, served)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    torven::ComPtr<FakeClassFactory<DriverEntry>> factory(
        torven::newComObject<FakeClassFactory<DriverEntry>>());
    return factory ? factory->QueryInterface(riid, object) : E_OUTOFMEMORY;
}

}  // namespace
