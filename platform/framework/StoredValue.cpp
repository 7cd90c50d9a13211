#include "StoredValue.h"

#include <platform/Kernel.h>

#include <cstring>

namespace standin::framework {

namespace {

constexpr DWORD errorNoUnicodeTranslation = 1113;  // ERROR_NO_UNICODE_TRANSLATION

HRESULT wideFromAnsi(const char* text, std::wstring& wide) {
    const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (length <= 0) {
        return HRESULT_FROM_WIN32(errorNoUnicodeTranslation);
    }
    wide.assign(static_cast<size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], length) != length) {
        return HRESULT_FROM_WIN32(errorNoUnicodeTranslation);
    }
    wide.resize(static_cast<size_t>(length - 1));
    return S_OK;
}

LPWSTR taskCopy(const std::wstring& text) {
    const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* const copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), bytes);
    }
    return copy;
}

}  // namespace

HRESULT storedValueFrom(const PROPVARIANT& value, StoredValue& stored) {
    using Kind = StoredValue::Kind;
    switch (value.vt) {
        case VT_LPWSTR:
        case VT_BSTR: {
            const wchar_t* text = value.vt == VT_LPWSTR ? value.pwszVal : value.bstrVal;
            if (text == nullptr) {
                return E_INVALIDARG;
            }
            stored.kind = Kind::string;
            stored.text = text;
            return S_OK;
        }
        case VT_LPSTR:
            if (value.pszVal == nullptr) {
                return E_INVALIDARG;
            }
            stored.kind = Kind::string;
            return wideFromAnsi(value.pszVal, stored.text);
        case VT_I1:
            stored.number = static_cast<ULONG>(static_cast<LONG>(value.cVal));
            break;
        case VT_UI1:
            stored.number = value.bVal;
            break;
        case VT_I2:
            stored.number = static_cast<ULONG>(static_cast<LONG>(value.iVal));
            break;
        case VT_UI2:
            stored.number = value.uiVal;
            break;
        case VT_I4:
            stored.number = static_cast<ULONG>(value.lVal);
            break;
        case VT_UI4:
        case VT_UINT:
            stored.number = value.ulVal;
            break;
        case VT_BLOB:
            if (value.blob.cbSize > 0 && value.blob.pBlobData == nullptr) {
                return E_INVALIDARG;
            }
            stored.kind = Kind::binary;
            stored.bytes.assign(value.blob.pBlobData, value.blob.pBlobData + value.blob.cbSize);
            return S_OK;
        case VT_VECTOR | VT_LPWSTR:
            if (value.calpwstr.cElems > 0 && value.calpwstr.pElems == nullptr) {
                return E_INVALIDARG;
            }
            stored.kind = Kind::strings;
            stored.texts.clear();
            for (ULONG i = 0; i < value.calpwstr.cElems; ++i) {
                const wchar_t* const each = value.calpwstr.pElems[i];
                if (each == nullptr || *each == L'\0') {
                    return E_INVALIDARG;
                }
                stored.texts.emplace_back(each);
            }
            return S_OK;
        default:
            return E_INVALIDARG;
    }
    stored.kind = Kind::integer;
    return S_OK;
}

HRESULT variantFrom(const StoredValue& stored, PROPVARIANT& value) {
    using Kind = StoredValue::Kind;
    PropVariantInit(&value);
    switch (stored.kind) {
        case Kind::string: {
            LPWSTR const copy = taskCopy(stored.text);
            if (copy == nullptr) {
                return E_OUTOFMEMORY;
            }
            value.vt = VT_LPWSTR;
            value.pwszVal = copy;
            return S_OK;
        }
        case Kind::integer:
            value.vt = VT_UI4;
            value.ulVal = stored.number;
            return S_OK;
        case Kind::clsid:
            return InitPropVariantFromCLSID(stored.guid, &value);
        case Kind::binary: {
            BYTE* copy = nullptr;
            if (!stored.bytes.empty()) {
                copy = static_cast<BYTE*>(CoTaskMemAlloc(stored.bytes.size()));
                if (copy == nullptr) {
                    return E_OUTOFMEMORY;
                }
                std::memcpy(copy, stored.bytes.data(), stored.bytes.size());
            }
            value.vt = VT_BLOB;
            value.blob.cbSize = static_cast<ULONG>(stored.bytes.size());
            value.blob.pBlobData = copy;
            return S_OK;
        }
        case Kind::strings: {
            // Filled into the variant as it goes, so that PropVariantClear frees a
            // part made before memory ran out.
            value.vt = VT_VECTOR | VT_LPWSTR;
            if (stored.texts.empty()) {
                return S_OK;
            }
            value.calpwstr.pElems =
                static_cast<LPWSTR*>(CoTaskMemAlloc(stored.texts.size() * sizeof(LPWSTR)));
            if (value.calpwstr.pElems == nullptr) {
                PropVariantInit(&value);
                return E_OUTOFMEMORY;
            }
            for (const std::wstring& text : stored.texts) {
                LPWSTR const copy = taskCopy(text);
                if (copy == nullptr) {
                    PropVariantClear(&value);
                    return E_OUTOFMEMORY;
                }
                value.calpwstr.pElems[value.calpwstr.cElems++] = copy;
            }
            return S_OK;
        }
    }
    return E_UNEXPECTED;
}

}  // namespace standin::framework
