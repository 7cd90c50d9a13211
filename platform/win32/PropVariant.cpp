// PROPVARIANT clearing, copying and the initialisers the driver uses. Everything a
// variant owns is task memory, except a BSTR and an interface reference.
#include <platform/Com.h>

#include <cstring>

namespace {

constexpr VARTYPE vtVectorOfBytes = VT_VECTOR | VT_UI1;
constexpr VARTYPE vtVectorOfStrings = VT_VECTOR | VT_LPWSTR;

// A vector of strings owns its array and each string in it, all task memory.
enum class Ownership { none, taskMemory, strings, bstr, reference, unsupported };

Ownership ownershipOf(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
    case VT_ERROR:
    case VT_FILETIME:
        return Ownership::none;
    case VT_LPWSTR:
    case VT_LPSTR:
    case VT_CLSID:
    case VT_BLOB:
    case vtVectorOfBytes:
        return Ownership::taskMemory;
    case vtVectorOfStrings:
        return Ownership::strings;
    case VT_BSTR:
        return Ownership::bstr;
    case VT_UNKNOWN:
        return Ownership::reference;
    default:
        return Ownership::unsupported;
    }
}

void zero(PROPVARIANT* variant) { std::memset(variant, 0, sizeof *variant); }

// The task-memory block a variant of one of the taskMemory types points to.
void* taskMemoryOf(const PROPVARIANT& variant) {
    switch (variant.vt) {
    case VT_LPWSTR:
        return variant.pwszVal;
    case VT_LPSTR:
        return variant.pszVal;
    case VT_CLSID:
        return variant.puuid;
    case VT_BLOB:
        return variant.blob.pBlobData;
    default:
        return variant.caub.pElems;
    }
}

void* duplicate(const void* source, size_t bytes) {
    void* copy = CoTaskMemAlloc(bytes);
    if (copy != nullptr && bytes != 0) {
        std::memcpy(copy, source, bytes);
    }
    return copy;
}

void freeStrings(const CALPWSTR& strings) {
    if (strings.pElems != nullptr) {
        for (ULONG i = 0; i < strings.cElems; ++i) {
            CoTaskMemFree(strings.pElems[i]);
        }
    }
    CoTaskMemFree(strings.pElems);
}

// Gives *copy its own array and strings; *copy already holds source's bits.
HRESULT copyStrings(const CALPWSTR& source, PROPVARIANT* copy) {
    copy->calpwstr = CALPWSTR{};
    if (source.cElems == 0) {
        return S_OK;
    }
    if (source.pElems == nullptr) {
        return E_INVALIDARG;
    }
    auto* array = static_cast<LPWSTR*>(CoTaskMemAlloc(source.cElems * sizeof(LPWSTR)));
    if (array == nullptr) {
        return E_OUTOFMEMORY;
    }
    CALPWSTR made{0, array};
    for (ULONG i = 0; i < source.cElems; ++i) {
        LPWSTR text = nullptr;
        if (source.pElems[i] != nullptr) {
            text = static_cast<LPWSTR>(duplicate(
                source.pElems[i], (wcslen(source.pElems[i]) + 1) * sizeof(WCHAR)));
            if (text == nullptr) {
                freeStrings(made);
                return E_OUTOFMEMORY;
            }
        }
        made.pElems[made.cElems++] = text;
    }
    copy->calpwstr = made;
    return S_OK;
}

// Gives *copy its own block of what source points to; *copy already holds
// source's bits. A null pointer stays null.
HRESULT copyTaskMemory(const PROPVARIANT& source, PROPVARIANT* copy) {
    if (taskMemoryOf(source) == nullptr) {
        // A vector with elements but nowhere to read them from is not a value.
        const bool sized = (source.vt == vtVectorOfBytes && source.caub.cElems != 0) ||
                           (source.vt == VT_BLOB && source.blob.cbSize != 0);
        return sized ? E_INVALIDARG : S_OK;
    }
    void* block = nullptr;
    switch (source.vt) {
    case VT_LPWSTR:
        block = duplicate(source.pwszVal, (wcslen(source.pwszVal) + 1) * sizeof(WCHAR));
        copy->pwszVal = static_cast<LPWSTR>(block);
        break;
    case VT_LPSTR:
        block = duplicate(source.pszVal, strlen(source.pszVal) + 1);
        copy->pszVal = static_cast<LPSTR>(block);
        break;
    case VT_CLSID:
        block = duplicate(source.puuid, sizeof(CLSID));
        copy->puuid = static_cast<CLSID*>(block);
        break;
    case VT_BLOB:
        block = duplicate(source.blob.pBlobData, source.blob.cbSize);
        copy->blob.pBlobData = static_cast<BYTE*>(block);
        break;
    default:
        block = duplicate(source.caub.pElems, source.caub.cElems);
        copy->caub.pElems = static_cast<UCHAR*>(block);
        break;
    }
    return block != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

STDAPI PropVariantClear(PROPVARIANT* pvar) {
    if (pvar == nullptr) {
        return S_OK;  // as Windows documents for a null variant
    }
    const Ownership ownership = ownershipOf(pvar->vt);
    if (ownership == Ownership::unsupported) {
        return DISP_E_TYPEMISMATCH;
    }
    // Emptied before anything is released, so that a Release which reaches back to
    // this variant finds it empty rather than holding what is being freed.
    PROPVARIANT old;
    std::memcpy(&old, pvar, sizeof old);
    zero(pvar);
    switch (ownership) {
    case Ownership::taskMemory:
        CoTaskMemFree(taskMemoryOf(old));
        break;
    case Ownership::strings:
        freeStrings(old.calpwstr);
        break;
    case Ownership::bstr:
        SysFreeString(old.bstrVal);
        break;
    case Ownership::reference:
        if (old.punkVal != nullptr) {
            old.punkVal->Release();
        }
        break;
    default:
        break;
    }
    return S_OK;
}

STDAPI PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc) {
    // A copy onto itself would overwrite, and so lose, what the source owns.
    if (pvarDest == nullptr || pvarSrc == nullptr || pvarDest == pvarSrc) {
        return E_INVALIDARG;
    }
    PROPVARIANT copy;
    std::memcpy(&copy, pvarSrc, sizeof copy);
    HRESULT result = S_OK;
    switch (ownershipOf(pvarSrc->vt)) {
    case Ownership::none:
        break;
    case Ownership::taskMemory:
        result = copyTaskMemory(*pvarSrc, &copy);
        break;
    case Ownership::strings:
        result = copyStrings(pvarSrc->calpwstr, &copy);
        break;
    case Ownership::bstr:
        if (pvarSrc->bstrVal != nullptr) {
            // By its length, not its terminator: a BSTR may hold NULs.
            copy.bstrVal = SysAllocStringLen(pvarSrc->bstrVal, SysStringLen(pvarSrc->bstrVal));
            if (copy.bstrVal == nullptr) {
                result = E_OUTOFMEMORY;
            }
        }
        break;
    case Ownership::reference:
        if (pvarSrc->punkVal != nullptr) {
            pvarSrc->punkVal->AddRef();
        }
        break;
    case Ownership::unsupported:
        result = DISP_E_TYPEMISMATCH;
        break;
    }
    if (FAILED(result)) {
        zero(pvarDest);
        return result;
    }
    std::memcpy(pvarDest, &copy, sizeof copy);
    return S_OK;
}

STDAPI InitPropVariantFromFileTime(const FILETIME* pftIn, PROPVARIANT* ppropvar) {
    if (pftIn == nullptr || ppropvar == nullptr) {
        return E_INVALIDARG;
    }
    const FILETIME time = *pftIn;
    zero(ppropvar);
    ppropvar->vt = VT_FILETIME;
    ppropvar->filetime = time;
    return S_OK;
}

STDAPI InitPropVariantFromBuffer(const void* pv, UINT cb, PROPVARIANT* ppropvar) {
    if (ppropvar == nullptr || (pv == nullptr && cb != 0)) {
        return E_INVALIDARG;
    }
    void* block = duplicate(pv, cb);
    zero(ppropvar);
    if (block == nullptr) {
        return E_OUTOFMEMORY;
    }
    ppropvar->vt = vtVectorOfBytes;
    ppropvar->caub.cElems = cb;
    ppropvar->caub.pElems = static_cast<UCHAR*>(block);
    return S_OK;
}

STDAPI InitPropVariantFromCLSID(REFCLSID clsid, PROPVARIANT* ppropvar) {
    if (ppropvar == nullptr) {
        return E_INVALIDARG;
    }
    void* block = duplicate(&clsid, sizeof(CLSID));
    zero(ppropvar);
    if (block == nullptr) {
        return E_OUTOFMEMORY;
    }
    ppropvar->vt = VT_CLSID;
    ppropvar->puuid = static_cast<CLSID*>(block);
    return S_OK;
}
