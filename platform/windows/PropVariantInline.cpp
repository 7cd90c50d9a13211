// Two of propsys.dll's variant builders, defined here as the platform documents
// them and linked into each module as an object, so that neither is imported: Wine
// 8.0's propsys.dll exports InitPropVariantFromFileTime as an unimplemented stub,
// which ends the process when called.
#include <platform/Com.h>

#include <cstring>

extern "C" {

HRESULT WINAPI InitPropVariantFromFileTime(const FILETIME* pftIn, PROPVARIANT* ppropvar) {
    if (pftIn == nullptr || ppropvar == nullptr) {
        return E_INVALIDARG;
    }
    PropVariantInit(ppropvar);
    ppropvar->vt = VT_FILETIME;
    ppropvar->filetime = *pftIn;
    return S_OK;
}

HRESULT WINAPI InitPropVariantFromBuffer(const VOID* pv, UINT cb, PROPVARIANT* ppropvar) {
    if (ppropvar == nullptr || (pv == nullptr && cb != 0)) {
        return E_INVALIDARG;
    }
    PropVariantInit(ppropvar);
    void* const copy = CoTaskMemAlloc(cb);
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    if (cb != 0) {
        std::memcpy(copy, pv, cb);
    }
    ppropvar->vt = VT_VECTOR | VT_UI1;
    ppropvar->caub.cElems = cb;
    ppropvar->caub.pElems = static_cast<UCHAR*>(copy);
    return S_OK;
}

}  // extern "C"
