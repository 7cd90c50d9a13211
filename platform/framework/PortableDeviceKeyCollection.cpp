// The stand-in's key list: CLSID_PortableDeviceKeyCollection.
#include <platform/PortableDevice.h>
#include <standin/ClassRegistry.h>
#include <standin/Faults.h>

#include <mutex>
#include <new>
#include <vector>

#ifndef _WIN32  // the SDK\'s libraries hold them on Windows
TORVEN_PLATFORM_API const CLSID CLSID_PortableDeviceKeyCollection = {
    0xde2d022d, 0x2480, 0x43be, {0x97, 0xf0, 0xd1, 0xfa, 0x2c, 0xf9, 0x8f, 0x4f}};
TORVEN_PLATFORM_API const IID IID_IPortableDeviceKeyCollection = {
    0xdada2357, 0xe0ad, 0x492e, {0x98, 0xdb, 0xdd, 0x61, 0xc5, 0x3b, 0xa3, 0x53}};
#endif

namespace {

class PortableDeviceKeyCollection final
    : public torven::ComObject<PortableDeviceKeyCollection, IPortableDeviceKeyCollection> {
public:
    PortableDeviceKeyCollection() noexcept { standin::objectCreated(); }
    ~PortableDeviceKeyCollection() override { standin::objectDestroyed(); }

    STDMETHODIMP GetCount(DWORD* pcElems) override {
        if (pcElems == nullptr) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> hold(lock);
        *pcElems = static_cast<DWORD>(keys.size());
        return S_OK;
    }

    STDMETHODIMP GetAt(const DWORD dwIndex, PROPERTYKEY* pKey) override {
        if (pKey == nullptr) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> hold(lock);
        if (dwIndex >= keys.size()) {
            return E_INVALIDARG;
        }
        *pKey = keys[dwIndex];
        return S_OK;
    }

    STDMETHODIMP Add(REFPROPERTYKEY Key) override {
        std::lock_guard<std::mutex> hold(lock);
        try {
            keys.push_back(Key);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    STDMETHODIMP Clear() override {
        std::lock_guard<std::mutex> hold(lock);
        keys.clear();
        return S_OK;
    }

    STDMETHODIMP RemoveAt(const DWORD dwIndex) override {
        std::lock_guard<std::mutex> hold(lock);
        if (dwIndex >= keys.size()) {
            return E_INVALIDARG;
        }
        keys.erase(keys.begin() + dwIndex);
        return S_OK;
    }

private:
    std::mutex lock;
    std::vector<PROPERTYKEY> keys;
};

HRESULT createPortableDeviceKeyCollection(REFIID riid, void** object) {
    torven::ComPtr<PortableDeviceKeyCollection> made(
        torven::newComObject<PortableDeviceKeyCollection>());
    if (!made) {
        return E_OUTOFMEMORY;
    }
    return made->QueryInterface(riid, object);
}

struct Registration {
    Registration() {
        standin::registerClass(CLSID_PortableDeviceKeyCollection,
                               createPortableDeviceKeyCollection);
    }
} registration;

}  // namespace
