// Windows: the device's named property store in the registry, where the framework
// keeps it: the values of the key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\<instance identifier>\Device Parameters,
// or of its subkey named by the service name when one is given. When the host names
// a store of its own (FrameworkHostOptions::propertyStoreFile), that is a key path
// under HKEY_LOCAL_MACHINE instead; the folder option is not used.
//
// The value types are the framework's (StoredValue.h): strings are kept as REG_SZ,
// integers as REG_DWORD, bytes as REG_BINARY and string arrays as REG_MULTI_SZ. A
// missing value answers HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), as the registry
// does. The registry serialises its own reads and writes.
#include "FaultCounter.h"
#include "FrameworkObjects.h"
#include "StoredValue.h"

#include <standin/PropertyStoreFile.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace standin::framework {
namespace {

constexpr wchar_t enumKey[] = L"SYSTEM\\CurrentControlSet\\Enum\\";
constexpr wchar_t parametersKey[] = L"\\Device Parameters";
constexpr DWORD longestValueName = 16383;  // the registry's own limit, in characters

HRESULT fromRegistry(LONG result) {
    return result == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(result));
}

template <typename Work>
HRESULT answeringOutOfMemory(Work work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// A REG_MULTI_SZ's strings: its list ends at an empty string or at the end of the
// data, whichever comes first.
std::vector<std::wstring> stringsFrom(const std::vector<BYTE>& data, DWORD size) {
    std::vector<std::wstring> strings;
    std::wstring all(size / sizeof(WCHAR), L'\0');
    std::memcpy(&all[0], data.data(), all.size() * sizeof(WCHAR));
    for (size_t at = 0; at < all.size() && all[at] != L'\0';) {
        const size_t end = std::min(all.find(L'\0', at), all.size());
        strings.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return strings;
}

class RegistryPropertyStore final
    : public FrameworkObject<RegistryPropertyStore, IWDFNamedPropertyStore> {
public:
    explicit RegistryPropertyStore(HKEY opened) noexcept : key(opened) {}
    ~RegistryPropertyStore() override { RegCloseKey(key); }

    STDMETHODIMP GetNamedValue(LPCWSTR pszName, PROPVARIANT* pv) override {
        if (pv == nullptr) {
            return E_POINTER;
        }
        PropVariantInit(pv);
        if (pszName == nullptr) {
            return E_INVALIDARG;
        }
        if (internal::strikes(standin::Fault::propertyStoreRead)) {
            return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
        }
        return answeringOutOfMemory([&] {
            DWORD type = 0;
            DWORD size = 0;
            LONG result = RegQueryValueExW(key, pszName, nullptr, &type, nullptr, &size);
            if (result != ERROR_SUCCESS) {
                return fromRegistry(result);
            }
            std::vector<BYTE> data(size + sizeof(WCHAR));
            result = RegQueryValueExW(key, pszName, nullptr, &type, data.data(), &size);
            if (result != ERROR_SUCCESS) {
                return fromRegistry(result);
            }
            StoredValue stored;
            switch (type) {
                case REG_SZ:
                case REG_EXPAND_SZ: {
                    const size_t characters = size / sizeof(WCHAR);
                    stored.kind = StoredValue::Kind::string;
                    stored.text.assign(characters, L'\0');
                    std::memcpy(&stored.text[0], data.data(), characters * sizeof(WCHAR));
                    stored.text.resize(std::wcslen(stored.text.c_str()));
                    break;
                }
                case REG_DWORD:
                    if (size != sizeof(DWORD)) {
                        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
                    }
                    stored.kind = StoredValue::Kind::integer;
                    std::memcpy(&stored.number, data.data(), sizeof(DWORD));
                    break;
                case REG_BINARY:
                    stored.kind = StoredValue::Kind::binary;
                    stored.bytes.assign(data.begin(), data.begin() + size);
                    break;
                case REG_MULTI_SZ:
                    stored.kind = StoredValue::Kind::strings;
                    stored.texts = stringsFrom(data, size);
                    break;
                default:
                    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
            }
            return variantFrom(stored, *pv);
        });
    }

    STDMETHODIMP SetNamedValue(LPCWSTR pszName, const PROPVARIANT* pv) override {
        if (pv == nullptr) {
            return E_POINTER;
        }
        if (pszName == nullptr) {
            return E_INVALIDARG;
        }
        return answeringOutOfMemory([&] {
            StoredValue stored;
            const HRESULT taken = storedValueFrom(*pv, stored);
            if (FAILED(taken)) {
                return taken;
            }
            DWORD type = REG_DWORD;
            const BYTE* data = reinterpret_cast<const BYTE*>(&stored.number);
            DWORD size = sizeof(DWORD);
            std::wstring list;
            switch (stored.kind) {
                case StoredValue::Kind::string:
                    type = REG_SZ;
                    data = reinterpret_cast<const BYTE*>(stored.text.c_str());
                    size = static_cast<DWORD>((stored.text.size() + 1) * sizeof(WCHAR));
                    break;
                case StoredValue::Kind::integer:
                    break;
                case StoredValue::Kind::binary:
                    type = REG_BINARY;
                    data = stored.bytes.data();
                    size = static_cast<DWORD>(stored.bytes.size());
                    break;
                case StoredValue::Kind::strings:
                    for (const std::wstring& each : stored.texts) {
                        list.append(each);
                        list.push_back(L'\0');
                    }
                    list.push_back(L'\0');
                    type = REG_MULTI_SZ;
                    data = reinterpret_cast<const BYTE*>(list.data());
                    size = static_cast<DWORD>(list.size() * sizeof(WCHAR));
                    break;
                case StoredValue::Kind::clsid:
                    return E_INVALIDARG;  // never made from a variant
            }
            if (internal::strikes(standin::Fault::propertyStoreWrite)) {
                return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
            }
            return fromRegistry(RegSetValueExW(key, pszName, 0, type, data, size));
        });
    }

    STDMETHODIMP GetNameCount(DWORD* pdwCount) override {
        if (pdwCount == nullptr) {
            return E_POINTER;
        }
        *pdwCount = 0;
        if (internal::strikes(standin::Fault::propertyStoreRead)) {
            return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
        }
        return fromRegistry(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, pdwCount, nullptr, nullptr, nullptr,
                                             nullptr));
    }

    STDMETHODIMP GetNameAt(DWORD index, PWSTR* ppwszName) override {
        if (ppwszName == nullptr) {
            return E_POINTER;
        }
        *ppwszName = nullptr;
        if (internal::strikes(standin::Fault::propertyStoreRead)) {
            return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
        }
        return answeringOutOfMemory([&] {
            std::vector<WCHAR> name(longestValueName + 1);
            DWORD length = static_cast<DWORD>(name.size());
            const LONG result = RegEnumValueW(key, index, name.data(), &length, nullptr,
                                              nullptr, nullptr, nullptr);
            if (result != ERROR_SUCCESS) {
                return fromRegistry(result);
            }
            const size_t bytes = (length + 1) * sizeof(WCHAR);
            auto* copy = static_cast<PWSTR>(CoTaskMemAlloc(bytes));
            if (copy == nullptr) {
                return E_OUTOFMEMORY;
            }
            std::memcpy(copy, name.data(), length * sizeof(WCHAR));
            copy[length] = L'\0';
            *ppwszName = copy;
            return S_OK;
        });
    }

private:
    const HKEY key;
};

}  // namespace

HRESULT openPropertyStore(const std::wstring& /*folder*/, const std::wstring& file,
                          const std::wstring& instanceId, LPCWSTR serviceName,
                          WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags,
                          IWDFNamedPropertyStore** store,
                          WDF_PROPERTY_STORE_DISPOSITION* disposition) {
    if (store == nullptr) {
        return E_POINTER;
    }
    *store = nullptr;
    if (flags != WdfPropertyStoreNormal && flags != WdfPropertyStoreCreateIfMissing) {
        return E_INVALIDARG;
    }
    return answeringOutOfMemory([&] {
        std::wstring path = file.empty() ? enumKey + instanceId + parametersKey : file;
        if (serviceName != nullptr && *serviceName != L'\0') {
            path += L'\\';
            path += serviceName;
        }
        HKEY key = nullptr;
        const REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE;
        LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
        WDF_PROPERTY_STORE_DISPOSITION found = OpenedExistingStore;
        if (result == ERROR_FILE_NOT_FOUND && flags == WdfPropertyStoreCreateIfMissing) {
            if (internal::strikes(standin::Fault::propertyStoreWrite)) {
                return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
            }
            DWORD created = 0;
            result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, access,
                                     nullptr, &key, &created);
            found = created == REG_CREATED_NEW_KEY ? CreatedNewStore : OpenedExistingStore;
        }
        if (result != ERROR_SUCCESS) {
            return fromRegistry(result);
        }
        torven::ComPtr<RegistryPropertyStore> made(
            torven::newComObject<RegistryPropertyStore>(key));
        if (!made) {
            RegCloseKey(key);
            return E_OUTOFMEMORY;
        }
        if (disposition != nullptr) {
            *disposition = found;
        }
        *store = made.detach();
        return S_OK;
    });
}

}  // namespace standin::framework

namespace standin {

// The store is a registry key here, not a file: there is none to name.
HRESULT propertyStoreFile(const FrameworkHostOptions& /*options*/, std::string& path) {
    path.clear();
    return E_NOTIMPL;
}

}  // namespace standin
