// The stand-in's list of value sets: CLSID_PortableDeviceValuesCollection.
//
// References given up by RemoveAt and Clear are released after the lock is given
// back: the last Release of a set runs its destructor, which is no business of the
// list's lock.
#include <platform/PortableDevice.h>
#include <standin/ClassRegistry.h>
#include <standin/Faults.h>

#include <mutex>
#include <new>
#include <utility>
#include <vector>

#ifndef _WIN32  // the SDK\'s libraries hold them on Windows
TORVEN_PLATFORM_API const CLSID CLSID_PortableDeviceValuesCollection = {
    0x3882134d, 0x14cf, 0x4220, {0x9c, 0xb4, 0x43, 0x5f, 0x86, 0xd8, 0x3f, 0x60}};
TORVEN_PLATFORM_API const IID IID_IPortableDeviceValuesCollection = {
    0x6e3f2d79, 0x4e07, 0x48c4, {0x82, 0x08, 0xd8, 0xc2, 0xe5, 0xaf, 0x4a, 0x99}};
#endif

namespace {

using torven::ComPtr;

class PortableDeviceValuesCollection final
    : public torven::ComObject<PortableDeviceValuesCollection, IPortableDeviceValuesCollection> {
public:
    PortableDeviceValuesCollection() noexcept { standin::objectCreated(); }
    ~PortableDeviceValuesCollection() override { standin::objectDestroyed(); }

    STDMETHODIMP GetCount(DWORD* pcElems) override {
        if (pcElems == nullptr) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> hold(lock);
        *pcElems = static_cast<DWORD>(sets.size());
        return S_OK;
    }

    STDMETHODIMP GetAt(const DWORD dwIndex, IPortableDeviceValues** ppValues) override {
        if (ppValues == nullptr) {
            return E_POINTER;
        }
        *ppValues = nullptr;
        std::lock_guard<std::mutex> hold(lock);
        if (dwIndex >= sets.size()) {
            return E_INVALIDARG;
        }
        return sets[dwIndex].copyTo(ppValues);
    }

    STDMETHODIMP Add(IPortableDeviceValues* pValues) override {
        if (pValues == nullptr) {
            return E_POINTER;
        }
        ComPtr<IPortableDeviceValues> held(pValues);
        std::lock_guard<std::mutex> hold(lock);
        try {
            sets.push_back(std::move(held));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    STDMETHODIMP Clear() override {
        std::vector<ComPtr<IPortableDeviceValues>> removed;
        std::lock_guard<std::mutex> hold(lock);
        removed.swap(sets);
        return S_OK;
    }

    STDMETHODIMP RemoveAt(const DWORD dwIndex) override {
        ComPtr<IPortableDeviceValues> removed;
        std::lock_guard<std::mutex> hold(lock);
        if (dwIndex >= sets.size()) {
            return E_INVALIDARG;
        }
        removed = std::move(sets[dwIndex]);
        sets.erase(sets.begin() + dwIndex);
        return S_OK;
    }

private:
    std::mutex lock;
    std::vector<ComPtr<IPortableDeviceValues>> sets;
};

HRESULT createPortableDeviceValuesCollection(REFIID riid, void** object) {
    ComPtr<PortableDeviceValuesCollection> made(
        torven::newComObject<PortableDeviceValuesCollection>());
    if (!made) {
        return E_OUTOFMEMORY;
    }
    return made->QueryInterface(riid, object);
}

struct Registration {
    Registration() {
        standin::registerClass(CLSID_PortableDeviceValuesCollection,
                               createPortableDeviceValuesCollection);
    }
} registration;

}  // namespace
