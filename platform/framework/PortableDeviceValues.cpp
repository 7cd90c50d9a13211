// The stand-in's value set: CLSID_PortableDeviceValues.
//
// The sets the driver builds hold a score of entries, so a vector searched from the
// front keeps insertion order at no cost worth measuring. Every setter, typed or
// not, ends in one store path: the caller's value is copied before the lock is taken
// and the value it replaces is freed after the lock is given back, so no Release of
// a caller's object runs while the set is locked. A byte buffer is kept in a block
// with room for at least bufferRoom bytes, and one that fits the block of the
// buffer it replaces is copied into it instead, so that a buffer rewritten again
// and again (a sensor's list of satellites) costs no allocation; an entry whose
// buffer gives way to a value that owns nothing (emptied) keeps the block for the
// next buffer.
#include <platform/CriticalSection.h>
#include <platform/PortableDevice.h>
#include <standin/ClassRegistry.h>
#include <standin/Faults.h>

#include <cstring>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#ifndef _WIN32  // the SDK\'s libraries hold them on Windows
TORVEN_PLATFORM_API const CLSID CLSID_PortableDeviceValues = {
    0x0c15d503, 0xd017, 0x47ce, {0x90, 0x16, 0x7b, 0x3f, 0x97, 0x87, 0x21, 0xcc}};
TORVEN_PLATFORM_API const IID IID_IPortableDeviceValues = {
    0x6848f6f2, 0x3155, 0x4f86, {0xb6, 0xf5, 0x26, 0x3e, 0xee, 0xab, 0x31, 0x43}};
#endif

namespace {

constexpr HRESULT notFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr VARTYPE byteVector = static_cast<VARTYPE>(VT_VECTOR | VT_UI1);
constexpr ULONG bufferRoom = 256;
// Room made with the first entry: the sets the driver builds hold a score of them.
constexpr std::size_t firstRoom = 24;

// Values a getter could not hand back sound are refused when set: an interface value
// without an interface, a string or GUID without storage, an empty buffer (which the
// platform does not support either).
HRESULT checkStorable(const PROPVARIANT& value) noexcept {
    switch (value.vt) {
        case VT_UNKNOWN:
            return value.punkVal != nullptr ? S_OK : E_INVALIDARG;
        case VT_LPWSTR:
            return value.pwszVal != nullptr ? S_OK : E_INVALIDARG;
        case VT_CLSID:
            return value.puuid != nullptr ? S_OK : E_INVALIDARG;
        case byteVector:
            return value.caub.cElems != 0 && value.caub.pElems != nullptr ? S_OK : E_INVALIDARG;
        default:
            return S_OK;
    }
}

class PortableDeviceValues final
    : public torven::ComObject<PortableDeviceValues, IPortableDeviceValues> {
public:
    PortableDeviceValues() noexcept { standin::objectCreated(); }

    ~PortableDeviceValues() override {
        for (Entry& entry : entries) {
            PropVariantClear(&entry.value);
            CoTaskMemFree(entry.kept);
        }
        standin::objectDestroyed();
    }

    STDMETHODIMP GetCount(DWORD* pcelt) override {
        if (pcelt == nullptr) {
            return E_POINTER;
        }
        torven::CriticalSectionLock hold(lock);
        *pcelt = static_cast<DWORD>(entries.size());
        return S_OK;
    }

    STDMETHODIMP GetAt(const DWORD index, PROPERTYKEY* pKey, PROPVARIANT* pValue) override {
        if (pValue != nullptr) {
            PropVariantInit(pValue);
        }
        torven::CriticalSectionLock hold(lock);
        if (index >= entries.size()) {
            return E_INVALIDARG;
        }
        const Entry& entry = entries[index];
        if (pValue != nullptr) {
            const HRESULT copied = PropVariantCopy(pValue, &entry.value);
            if (FAILED(copied)) {
                return copied;
            }
        }
        if (pKey != nullptr) {
            *pKey = entry.key;
        }
        return S_OK;
    }

    STDMETHODIMP SetValue(REFPROPERTYKEY key, const PROPVARIANT* pValue) override {
        if (pValue == nullptr) {
            return E_POINTER;
        }
        return store(key, *pValue);
    }

    STDMETHODIMP GetValue(REFPROPERTYKEY key, PROPVARIANT* pValue) override {
        if (pValue == nullptr) {
            return E_POINTER;
        }
        PropVariantInit(pValue);
        return read(key,
                    [pValue](const PROPVARIANT& value) { return PropVariantCopy(pValue, &value); });
    }

    STDMETHODIMP SetStringValue(REFPROPERTYKEY key, LPCWSTR Value) override {
        if (Value == nullptr) {
            return E_POINTER;
        }
        PROPVARIANT borrowed{};
        borrowed.vt = VT_LPWSTR;
        borrowed.pwszVal = const_cast<LPWSTR>(Value);
        return store(key, borrowed);
    }

    STDMETHODIMP GetStringValue(REFPROPERTYKEY key, LPWSTR* pValue) override {
        if (pValue == nullptr) {
            return E_POINTER;
        }
        *pValue = nullptr;
        return readCopy(key, VT_LPWSTR, [pValue](PROPVARIANT& copy) {
            *pValue = std::exchange(copy.pwszVal, nullptr);
        });
    }

    STDMETHODIMP SetUnsignedIntegerValue(REFPROPERTYKEY key, const ULONG Value) override {
        return storeScalar(key, VT_UI4, &PROPVARIANT::ulVal, Value);
    }
    STDMETHODIMP GetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG* pValue) override {
        return readScalar(key, VT_UI4, &PROPVARIANT::ulVal, pValue);
    }

    STDMETHODIMP SetSignedIntegerValue(REFPROPERTYKEY key, const LONG Value) override {
        return storeScalar(key, VT_I4, &PROPVARIANT::lVal, Value);
    }
    STDMETHODIMP GetSignedIntegerValue(REFPROPERTYKEY key, LONG* pValue) override {
        return readScalar(key, VT_I4, &PROPVARIANT::lVal, pValue);
    }

    STDMETHODIMP SetUnsignedLargeIntegerValue(REFPROPERTYKEY key, const ULONGLONG Value) override {
        ULARGE_INTEGER large{};
        large.QuadPart = Value;
        return storeScalar(key, VT_UI8, &PROPVARIANT::uhVal, large);
    }
    STDMETHODIMP GetUnsignedLargeIntegerValue(REFPROPERTYKEY key, ULONGLONG* pValue) override {
        return readLarge(key, VT_UI8, &PROPVARIANT::uhVal, pValue);
    }

    STDMETHODIMP SetSignedLargeIntegerValue(REFPROPERTYKEY key, const LONGLONG Value) override {
        LARGE_INTEGER large{};
        large.QuadPart = Value;
        return storeScalar(key, VT_I8, &PROPVARIANT::hVal, large);
    }
    STDMETHODIMP GetSignedLargeIntegerValue(REFPROPERTYKEY key, LONGLONG* pValue) override {
        return readLarge(key, VT_I8, &PROPVARIANT::hVal, pValue);
    }

    STDMETHODIMP SetFloatValue(REFPROPERTYKEY key, const FLOAT fValue) override {
        return storeScalar(key, VT_R4, &PROPVARIANT::fltVal, fValue);
    }
    STDMETHODIMP GetFloatValue(REFPROPERTYKEY key, FLOAT* pfValue) override {
        return readScalar(key, VT_R4, &PROPVARIANT::fltVal, pfValue);
    }

    STDMETHODIMP SetErrorValue(REFPROPERTYKEY key, const HRESULT Value) override {
        return storeScalar(key, VT_ERROR, &PROPVARIANT::scode, Value);
    }
    STDMETHODIMP GetErrorValue(REFPROPERTYKEY key, HRESULT* pValue) override {
        return readScalar(key, VT_ERROR, &PROPVARIANT::scode, pValue);
    }

    // A key value needs a VT_UNKNOWN wrapper of the platform's own; nothing here
    // stores one.
    STDMETHODIMP SetKeyValue(REFPROPERTYKEY /*key*/, REFPROPERTYKEY /*Value*/) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetKeyValue(REFPROPERTYKEY /*key*/, PROPERTYKEY* /*pValue*/) override {
        return E_NOTIMPL;
    }

    STDMETHODIMP SetBoolValue(REFPROPERTYKEY key, const BOOL Value) override {
        const VARIANT_BOOL stored = Value != FALSE ? VARIANT_TRUE : VARIANT_FALSE;
        return storeScalar(key, VT_BOOL, &PROPVARIANT::boolVal, stored);
    }
    STDMETHODIMP GetBoolValue(REFPROPERTYKEY key, BOOL* pValue) override {
        if (pValue == nullptr) {
            return E_POINTER;
        }
        VARIANT_BOOL stored = VARIANT_FALSE;
        const HRESULT result = readScalar(key, VT_BOOL, &PROPVARIANT::boolVal, &stored);
        if (SUCCEEDED(result)) {
            *pValue = stored != VARIANT_FALSE ? TRUE : FALSE;
        }
        return result;
    }

    STDMETHODIMP SetIUnknownValue(REFPROPERTYKEY key, IUnknown* pValue) override {
        return storeInterface(key, pValue);
    }
    STDMETHODIMP GetIUnknownValue(REFPROPERTYKEY key, IUnknown** ppValue) override {
        if (ppValue == nullptr) {
            return E_POINTER;
        }
        *ppValue = nullptr;
        return read(key, [ppValue](const PROPVARIANT& value) {
            if (value.vt != VT_UNKNOWN) {
                return DISP_E_TYPEMISMATCH;
            }
            value.punkVal->AddRef();
            *ppValue = value.punkVal;
            return S_OK;
        });
    }

    STDMETHODIMP SetGuidValue(REFPROPERTYKEY key, REFGUID Value) override {
        PROPVARIANT borrowed{};
        borrowed.vt = VT_CLSID;
        borrowed.puuid = const_cast<CLSID*>(&Value);
        return store(key, borrowed);
    }
    STDMETHODIMP GetGuidValue(REFPROPERTYKEY key, GUID* pValue) override {
        if (pValue == nullptr) {
            return E_POINTER;
        }
        return read(key, [pValue](const PROPVARIANT& value) {
            if (value.vt != VT_CLSID) {
                return DISP_E_TYPEMISMATCH;
            }
            *pValue = *value.puuid;
            return S_OK;
        });
    }

    STDMETHODIMP SetBufferValue(REFPROPERTYKEY key, BYTE* pValue, DWORD cbValue) override {
        if (pValue == nullptr) {
            return E_POINTER;
        }
        PROPVARIANT borrowed{};
        borrowed.vt = byteVector;
        borrowed.caub.cElems = cbValue;
        borrowed.caub.pElems = pValue;
        return store(key, borrowed);
    }
    STDMETHODIMP GetBufferValue(REFPROPERTYKEY key, BYTE** ppValue, DWORD* pcbValue) override {
        if (ppValue == nullptr || pcbValue == nullptr) {
            return E_POINTER;
        }
        *ppValue = nullptr;
        *pcbValue = 0;
        return readCopy(key, byteVector, [ppValue, pcbValue](PROPVARIANT& copy) {
            *pcbValue = copy.caub.cElems;
            *ppValue = std::exchange(copy.caub.pElems, nullptr);
            copy.caub.cElems = 0;
        });
    }

    STDMETHODIMP SetIPortableDeviceValuesValue(REFPROPERTYKEY key,
                                               IPortableDeviceValues* pValue) override {
        return storeInterface(key, pValue);
    }
    STDMETHODIMP GetIPortableDeviceValuesValue(REFPROPERTYKEY key,
                                               IPortableDeviceValues** ppValue) override {
        return readInterface(key, ppValue);
    }

    // The stand-in has no PROPVARIANT collection class to hold.
    STDMETHODIMP SetIPortableDevicePropVariantCollectionValue(
        REFPROPERTYKEY /*key*/, IPortableDevicePropVariantCollection* /*pValue*/) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetIPortableDevicePropVariantCollectionValue(
        REFPROPERTYKEY /*key*/, IPortableDevicePropVariantCollection** /*ppValue*/) override {
        return E_NOTIMPL;
    }

    STDMETHODIMP SetIPortableDeviceKeyCollectionValue(
        REFPROPERTYKEY key, IPortableDeviceKeyCollection* pValue) override {
        return storeInterface(key, pValue);
    }
    STDMETHODIMP GetIPortableDeviceKeyCollectionValue(
        REFPROPERTYKEY key, IPortableDeviceKeyCollection** ppValue) override {
        return readInterface(key, ppValue);
    }

    STDMETHODIMP SetIPortableDeviceValuesCollectionValue(
        REFPROPERTYKEY key, IPortableDeviceValuesCollection* pValue) override {
        return storeInterface(key, pValue);
    }
    STDMETHODIMP GetIPortableDeviceValuesCollectionValue(
        REFPROPERTYKEY key, IPortableDeviceValuesCollection** ppValue) override {
        return readInterface(key, ppValue);
    }

    STDMETHODIMP RemoveValue(REFPROPERTYKEY key) override {
        PROPVARIANT removed{};
        void* kept = nullptr;
        {
            torven::CriticalSectionLock hold(lock);
            auto found = position(key);
            if (found == entries.end()) {
                return notFound;
            }
            removed = found->value;
            kept = found->kept;
            entries.erase(found);
        }
        PropVariantClear(&removed);
        CoTaskMemFree(kept);
        return S_OK;
    }

    STDMETHODIMP CopyValuesFromPropertyStore(IPropertyStore* /*pStore*/) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP CopyValuesToPropertyStore(IPropertyStore* /*pStore*/) override {
        return E_NOTIMPL;
    }

    // The entries' storage is kept for the set's next values, unless some were added
    // while the old ones were being freed.
    STDMETHODIMP Clear() override {
        std::vector<Entry> removed;
        {
            torven::CriticalSectionLock hold(lock);
            removed.swap(entries);
        }
        for (Entry& entry : removed) {
            PropVariantClear(&entry.value);
            CoTaskMemFree(entry.kept);
        }
        removed.clear();
        torven::CriticalSectionLock hold(lock);
        if (entries.empty() && entries.capacity() < removed.capacity()) {
            entries.swap(removed);
        }
        return S_OK;
    }

private:
    struct Entry {
        PROPERTYKEY key;
        PROPVARIANT value;  // owned by the set
        ULONG room;         // a byte buffer's block holds this many bytes; else 0
        UCHAR* kept = nullptr;  // the block of a buffer the entry held before, or null
        ULONG keptRoom = 0;
    };

    // Where key was last found, by its pid and format, is looked at first: a set written again
    // and again (a sensor's data fields) mostly finds its key there at once. A place
    // that holds another key since (a removal moves the entries) is only a miss.
    std::vector<Entry>::iterator position(REFPROPERTYKEY key) {
        std::size_t& hint = lastPlace[(key.pid + key.fmtid.Data1) % std::size(lastPlace)];
        if (hint < entries.size() && IsEqualPropertyKey(entries[hint].key, key)) {
            return entries.begin() + static_cast<std::ptrdiff_t>(hint);
        }
        auto entry = entries.begin();
        while (entry != entries.end() && !IsEqualPropertyKey(entry->key, key)) {
            ++entry;
        }
        if (entry != entries.end()) {
            hint = static_cast<std::size_t>(entry - entries.begin());
        }
        return entry;
    }

    HRESULT store(REFPROPERTYKEY key, const PROPVARIANT& value) {
        const HRESULT storable = checkStorable(value);
        if (FAILED(storable)) {
            return storable;
        }
        if (standin::setValueShouldFail()) {
            return E_OUTOFMEMORY;
        }
        if (value.vt == byteVector && replaceBytesInPlace(key, value)) {
            return S_OK;
        }
        if (ownsNothing(value.vt) && replaceScalar(key, value)) {
            return S_OK;
        }
        // What owns nothing is copied bit for bit, as PropVariantCopy copies it; a
        // buffer into a block with room to spare.
        PROPVARIANT copy;
        ULONG room = 0;
        if (ownsNothing(value.vt)) {
            std::memcpy(&copy, &value, sizeof copy);
        } else if (value.vt == byteVector) {
            room = value.caub.cElems > bufferRoom ? value.caub.cElems : bufferRoom;
            void* const block = CoTaskMemAlloc(room);
            if (block == nullptr) {
                return E_OUTOFMEMORY;
            }
            std::memcpy(block, value.caub.pElems, value.caub.cElems);
            std::memcpy(&copy, &value, sizeof copy);
            copy.caub.pElems = static_cast<UCHAR*>(block);
        } else {
            const HRESULT copied = PropVariantCopy(&copy, &value);
            if (FAILED(copied)) {
                return copied;
            }
        }
        HRESULT result = S_OK;
        PROPVARIANT released{};
        {
            torven::CriticalSectionLock hold(lock);
            auto found = position(key);
            if (found != entries.end()) {
                released = found->value;
                if (released.vt == byteVector && ownsNothing(copy.vt) && found->kept == nullptr) {
                    found->kept = released.caub.pElems;
                    found->keptRoom = found->room;
                    released = PROPVARIANT{};
                }
                found->value = copy;
                found->room = room;
            } else {
                try {
                    if (entries.capacity() == 0) {
                        entries.reserve(firstRoom);
                    }
                    entries.push_back(Entry{key, copy, room, nullptr, 0});
                } catch (const std::bad_alloc&) {
                    released = copy;
                    result = E_OUTOFMEMORY;
                }
            }
        }
        if (!ownsNothing(released.vt)) {
            PropVariantClear(&released);
        }
        return result;
    }

    // The scalar types a value set is given, whose variants hold no memory of their
    // own; PropVariantClear and PropVariantCopy have nothing to do for them.
    static bool ownsNothing(VARTYPE vt) noexcept {
        switch (vt) {
            case VT_EMPTY:
            case VT_I4:
            case VT_UI4:
            case VT_I8:
            case VT_UI8:
            case VT_R4:
            case VT_R8:
            case VT_BOOL:
            case VT_ERROR:
            case VT_FILETIME:
                return true;
            default:
                return false;
        }
    }

    // False, changing nothing, unless key holds a value that owns nothing, as value
    // does: then nothing is copied or freed but the bits.
    bool replaceScalar(REFPROPERTYKEY key, const PROPVARIANT& value) {
        torven::CriticalSectionLock hold(lock);
        auto found = position(key);
        if (found == entries.end() || !ownsNothing(found->value.vt)) {
            return false;
        }
        std::memcpy(&found->value, &value, sizeof value);
        found->room = 0;
        return true;
    }

    // False, changing nothing, unless key holds a byte buffer whose block has room
    // for value's, or a value that owns nothing beside a kept block with the room.
    bool replaceBytesInPlace(REFPROPERTYKEY key, const PROPVARIANT& value) {
        torven::CriticalSectionLock hold(lock);
        auto found = position(key);
        if (found != entries.end() && found->value.vt != byteVector &&
            ownsNothing(found->value.vt) && found->kept != nullptr &&
            found->keptRoom >= value.caub.cElems) {
            found->value = PROPVARIANT{};
            found->value.vt = byteVector;
            found->value.caub.pElems = found->kept;
            found->room = found->keptRoom;
            found->kept = nullptr;
            found->keptRoom = 0;
        }
        if (found == entries.end() || found->value.vt != byteVector ||
            found->room < value.caub.cElems) {
            return false;
        }
        std::memmove(found->value.caub.pElems, value.caub.pElems, value.caub.cElems);
        found->value.caub.cElems = value.caub.cElems;
        return true;
    }

    // Calls reader(value) on the stored value of key, under the lock.
    template <typename Reader>
    HRESULT read(REFPROPERTYKEY key, Reader&& reader) {
        torven::CriticalSectionLock hold(lock);
        auto found = position(key);
        if (found == entries.end()) {
            return notFound;
        }
        return reader(static_cast<const PROPVARIANT&>(found->value));
    }

    // Copies the stored value of key if it has the type, then lets take(copy) move
    // out what it hands to the caller; what is left of the copy is freed.
    template <typename Taker>
    HRESULT readCopy(REFPROPERTYKEY key, VARTYPE type, Taker&& take) {
        PROPVARIANT copy{};
        const HRESULT result = read(key, [&copy, type](const PROPVARIANT& value) {
            return value.vt == type ? PropVariantCopy(&copy, &value) : DISP_E_TYPEMISMATCH;
        });
        if (SUCCEEDED(result)) {
            take(copy);
            PropVariantClear(&copy);
        }
        return result;
    }

    template <typename Field>
    HRESULT storeScalar(REFPROPERTYKEY key, VARTYPE type, Field PROPVARIANT::*field, Field value) {
        PROPVARIANT scalar{};
        scalar.vt = type;
        scalar.*field = value;
        return store(key, scalar);
    }

    template <typename Field>
    HRESULT readScalar(REFPROPERTYKEY key, VARTYPE type, Field PROPVARIANT::*field, Field* out) {
        if (out == nullptr) {
            return E_POINTER;
        }
        return read(key, [type, field, out](const PROPVARIANT& value) {
            if (value.vt != type) {
                return DISP_E_TYPEMISMATCH;
            }
            *out = value.*field;
            return S_OK;
        });
    }

    // The 64-bit fields are LARGE_INTEGER unions; the caller's value is their QuadPart.
    template <typename Large>
    HRESULT readLarge(REFPROPERTYKEY key, VARTYPE type, Large PROPVARIANT::*field,
                      decltype(Large::QuadPart)* out) {
        if (out == nullptr) {
            return E_POINTER;
        }
        return read(key, [type, field, out](const PROPVARIANT& value) {
            if (value.vt != type) {
                return DISP_E_TYPEMISMATCH;
            }
            *out = (value.*field).QuadPart;
            return S_OK;
        });
    }

    HRESULT storeInterface(REFPROPERTYKEY key, IUnknown* value) {
        if (value == nullptr) {
            return E_POINTER;
        }
        PROPVARIANT borrowed{};
        borrowed.vt = VT_UNKNOWN;
        borrowed.punkVal = value;
        return store(key, borrowed);
    }

    // A VT_UNKNOWN value that does not answer the interface is of another type.
    template <typename Interface>
    HRESULT readInterface(REFPROPERTYKEY key, Interface** out) {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        return read(key, [out](const PROPVARIANT& value) {
            if (value.vt != VT_UNKNOWN) {
                return DISP_E_TYPEMISMATCH;
            }
            const HRESULT answered = value.punkVal->QueryInterface(torven::iidOf<Interface>(),
                                                                   reinterpret_cast<void**>(out));
            return SUCCEEDED(answered) ? S_OK : DISP_E_TYPEMISMATCH;
        });
    }

    torven::CriticalSection lock;
    std::vector<Entry> entries;
    std::size_t lastPlace[32] = {};  // under the lock; see position
};

HRESULT createPortableDeviceValues(REFIID riid, void** object) {
    torven::ComPtr<PortableDeviceValues> made(torven::newComObject<PortableDeviceValues>());
    if (!made) {
        return E_OUTOFMEMORY;
    }
    return made->QueryInterface(riid, object);
}

struct Registration {
    Registration() {
        standin::registerClass(CLSID_PortableDeviceValues, createPortableDeviceValues);
    }
} registration;

}  // namespace
