// Windows: the device's named property store in the registry, where the framework
// keeps it: the values of the key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\<instance identifier>\Device Parameters,
// or of its subkey named by the service name when one is given. When the host names
// a store of its own (FrameworkHostOptions::propertyStoreFile), that is a key path
// under HKEY_LOCAL_MACHINE instead; the folder option is not used.
//
// The value types are the framework's: strings (VT_LPWSTR, VT_BSTR, VT_LPSTR) are kept
// as REG_SZ and read back as VT_LPWSTR; every integer type up to 32 bits as REG_DWORD,
// read back as VT_UI4; VT_BLOB as REG_BINARY and VT_VECTOR | VT_LPWSTR as REG_MULTI_SZ,
// each read back as itself. An empty string cannot be one of a REG_MULTI_SZ's, whose
// list it would end, so an array holding one is refused. Other types are refused with
// E_INVALIDARG; a missing value answers HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), as
// the registry does. The registry serialises its own reads and writes.
#include "FaultCounter.h"
#include "FrameworkObjects.h"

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

// A REG_MULTI_SZ's strings as a VT_VECTOR | VT_LPWSTR: its list ends at an empty
// string or at the end of the data, whichever comes first.
HRESULT stringsFrom(const std::vector<BYTE>& data, DWORD size, PROPVARIANT& value) {
    std::vector<std::wstring> strings;
    std::wstring all(size / sizeof(WCHAR), L'\0');
    std::memcpy(&all[0], data.data(), all.size() * sizeof(WCHAR));
    for (size_t at = 0; at < all.size() && all[at] != L'\0';) {
        const size_t end = std::min(all.find(L'\0', at), all.size());
        strings.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    auto* const elements =
        static_cast<LPWSTR*>(CoTaskMemAlloc((strings.empty() ? 1 : strings.size()) * sizeof(LPWSTR)));
    if (elements == nullptr) {
        return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < strings.size(); ++i) {
        const size_t bytes = (strings[i].size() + 1) * sizeof(WCHAR);
        elements[i] = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (elements[i] == nullptr) {
            for (size_t made = 0; made < i; ++made) {
                CoTaskMemFree(elements[made]);
            }
            CoTaskMemFree(elements);
            return E_OUTOFMEMORY;
        }
        std::memcpy(elements[i], strings[i].c_str(), bytes);
    }
    value.vt = VT_VECTOR | VT_LPWSTR;
    value.calpwstr.cElems = static_cast<ULONG>(strings.size());
    value.calpwstr.pElems = elements;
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
                case REG_BINARY: {
                    auto* copy = static_cast<BYTE*>(CoTaskMemAlloc(size == 0 ? 1 : size));
                    if (copy == nullptr) {
                        return E_OUTOFMEMORY;
                    }
                    std::memcpy(copy, data.data(), size);
                    pv->vt = VT_BLOB;
                    pv->blob.cbSize = size;
                    pv->blob.pBlobData = copy;
                    return S_OK;
                }
                case REG_MULTI_SZ:
                    return stringsFrom(data, size, *pv);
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
                case VT_BLOB:
                    if (pv->blob.pBlobData == nullptr && pv->blob.cbSize != 0) {
                        return E_INVALIDARG;
                    }
                    type = REG_BINARY;
                    data = pv->blob.pBlobData;
                    size = pv->blob.cbSize;
                    break;
                case VT_VECTOR | VT_LPWSTR: {
                    if (pv->calpwstr.pElems == nullptr && pv->calpwstr.cElems != 0) {
                        return E_INVALIDARG;
                    }
                    for (ULONG i = 0; i < pv->calpwstr.cElems; ++i) {
                        const wchar_t* each = pv->calpwstr.pElems[i];
                        if (each == nullptr || *each == L'\0') {
                            return E_INVALIDARG;
                        }
                        text.append(each);
                        text.push_back(L'\0');
                    }
                    text.push_back(L'\0');
                    type = REG_MULTI_SZ;
                    data = reinterpret_cast<const BYTE*>(text.data());
                    size = static_cast<DWORD>(text.size() * sizeof(WCHAR));
                    break;
                }
                default:
                    return E_INVALIDARG;
            }
            if (type == REG_DWORD &&
                (pv->vt == VT_LPWSTR || pv->vt == VT_BSTR || pv->vt == VT_LPSTR)) {
                type = REG_SZ;
                data = reinterpret_cast<const BYTE*>(text.c_str());
                size = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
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
