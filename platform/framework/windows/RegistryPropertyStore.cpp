// Windows: the device's named property store in the registry, where the framework
// keeps it: the values of the key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\<instance identifier>\Device Parameters,
// or of its subkey named by the service name when one is given. When the host names
// a store of its own (FrameworkHostOptions::propertyStoreFile), that is a key path
// under HKEY_LOCAL_MACHINE instead; the folder option is not used.
//
// Strings (VT_LPWSTR, VT_BSTR, VT_LPSTR) are kept as REG_SZ and read back as
// VT_LPWSTR; every integer type up to 32 bits as REG_DWORD, read back as VT_UI4; a
// VT_CLSID as 16 bytes of REG_BINARY, read back as VT_CLSID: the types and answers of
// the file-backed store the Linux build keeps. Other types are refused with
// E_INVALIDARG; a missing value answers HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), as
// the registry does. The registry serialises its own reads and writes.
#include "FaultCounter.h"
#include "FrameworkObjects.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace standin::internal {

FaultCountdown propertyStoreReadFault;
FaultCountdown propertyStoreWriteFault;

}  // namespace standin::internal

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

HRESULT wideFromAnsi(const char* text, std::wstring& wide) {
    const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (length <= 0) {
        return HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
    }
    wide.assign(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], length);
    wide.resize(static_cast<size_t>(length - 1));
    return S_OK;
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
        if (internal::propertyStoreReadFault.fires()) {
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
            switch (type) {
                case REG_SZ:
                case REG_EXPAND_SZ: {
                    const size_t characters = size / sizeof(WCHAR);
                    std::wstring text(characters, L'\0');
                    std::memcpy(&text[0], data.data(), characters * sizeof(WCHAR));
                    text.resize(std::wcslen(text.c_str()));
                    const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
                    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
                    if (copy == nullptr) {
                        return E_OUTOFMEMORY;
                    }
                    std::memcpy(copy, text.c_str(), bytes);
                    pv->vt = VT_LPWSTR;
                    pv->pwszVal = copy;
                    return S_OK;
                }
                case REG_DWORD:
                    if (size != sizeof(DWORD)) {
                        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
                    }
                    pv->vt = VT_UI4;
                    std::memcpy(&pv->ulVal, data.data(), sizeof(DWORD));
                    return S_OK;
                case REG_BINARY:
                    if (size == sizeof(GUID)) {
                        GUID guid;
                        std::memcpy(&guid, data.data(), sizeof guid);
                        return InitPropVariantFromCLSID(guid, pv);
                    }
                    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
                default:
                    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
            }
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
            DWORD type = REG_DWORD;
            DWORD number = 0;
            std::wstring text;
            const BYTE* data = reinterpret_cast<const BYTE*>(&number);
            DWORD size = sizeof number;
            switch (pv->vt) {
                case VT_LPWSTR:
                case VT_BSTR: {
                    const wchar_t* given = pv->vt == VT_LPWSTR ? pv->pwszVal : pv->bstrVal;
                    if (given == nullptr) {
                        return E_INVALIDARG;
                    }
                    text = given;
                    break;
                }
                case VT_LPSTR: {
                    if (pv->pszVal == nullptr) {
                        return E_INVALIDARG;
                    }
                    const HRESULT converted = wideFromAnsi(pv->pszVal, text);
                    if (FAILED(converted)) {
                        return converted;
                    }
                    break;
                }
                case VT_I1:
                    number = static_cast<DWORD>(static_cast<LONG>(pv->cVal));
                    break;
                case VT_UI1:
                    number = pv->bVal;
                    break;
                case VT_I2:
                    number = static_cast<DWORD>(static_cast<LONG>(pv->iVal));
                    break;
                case VT_UI2:
                    number = pv->uiVal;
                    break;
                case VT_I4:
                case VT_INT:
                    number = static_cast<DWORD>(pv->lVal);
                    break;
                case VT_UI4:
                case VT_UINT:
                    number = pv->ulVal;
                    break;
                case VT_CLSID:
                    if (pv->puuid == nullptr) {
                        return E_INVALIDARG;
                    }
                    type = REG_BINARY;
                    data = reinterpret_cast<const BYTE*>(pv->puuid);
                    size = sizeof(GUID);
                    break;
                default:
                    return E_INVALIDARG;
            }
            if (pv->vt == VT_LPWSTR || pv->vt == VT_BSTR || pv->vt == VT_LPSTR) {
                type = REG_SZ;
                data = reinterpret_cast<const BYTE*>(text.c_str());
                size = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
            }
            if (internal::propertyStoreWriteFault.fires()) {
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
        if (internal::propertyStoreReadFault.fires()) {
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
        if (internal::propertyStoreReadFault.fires()) {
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
            if (internal::propertyStoreWriteFault.fires()) {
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
