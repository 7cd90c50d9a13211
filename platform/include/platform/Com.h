// COM: IUnknown, identifiers, result codes, the runtime, task memory, BSTRs and
// PROPVARIANT with the variant functions.
#pragma once

#include <platform/Kernel.h>

#ifdef _WIN32

#include <objbase.h>
#include <propidl.h>
#include <propvarutil.h>
#include <propkeydef.h>

#else

#define STDMETHODCALLTYPE
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI TORVEN_PLATFORM_API HRESULT STDMETHODCALLTYPE
#define STDAPI_(type) TORVEN_PLATFORM_API type STDMETHODCALLTYPE
#define PURE = 0
#define interface struct

typedef LONG SCODE;
typedef float FLOAT;
typedef double DOUBLE;
typedef GUID IID;
typedef GUID CLSID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef const GUID& REFGUID;

// Result codes. Windows spells these as macros; constants serve the same code.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT torvenHresult(ULONG bits) { return static_cast<HRESULT>(bits); }
constexpr HRESULT HRESULT_FROM_WIN32(ULONG error) {
    return static_cast<HRESULT>(error) <= 0
               ? static_cast<HRESULT>(error)
               : torvenHresult((error & 0x0000FFFFu) | 0x80070000u);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_UNEXPECTED = torvenHresult(0x8000FFFFu);
constexpr HRESULT E_NOTIMPL = torvenHresult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = torvenHresult(0x80004002u);
constexpr HRESULT E_POINTER = torvenHresult(0x80004003u);
constexpr HRESULT E_ABORT = torvenHresult(0x80004004u);
constexpr HRESULT E_FAIL = torvenHresult(0x80004005u);
constexpr HRESULT E_ACCESSDENIED = torvenHresult(0x80070005u);
constexpr HRESULT E_HANDLE = torvenHresult(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = torvenHresult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = torvenHresult(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = torvenHresult(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = torvenHresult(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = torvenHresult(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = torvenHresult(0x800401F0u);
constexpr HRESULT CO_E_CLASSSTRING = torvenHresult(0x800401F3u);
constexpr HRESULT RPC_E_CHANGED_MODE = torvenHresult(0x80010106u);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = torvenHresult(0x8002802Bu);
constexpr HRESULT DISP_E_TYPEMISMATCH = torvenHresult(0x80020005u);

// IUnknown. Interfaces have no virtual destructor: objects end in Release.
struct IUnknown {
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;

protected:
    ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : public IUnknown {
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) PURE;
    STDMETHOD(LockServer)(BOOL fLock) PURE;

protected:
    ~IClassFactory() = default;
};

TORVEN_PLATFORM_API const IID IID_IUnknown;
TORVEN_PLATFORM_API const IID IID_IClassFactory;
TORVEN_PLATFORM_API const GUID GUID_NULL;

inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }

// Property keys.
typedef struct _tagpropertykey {
    GUID fmtid;
    DWORD pid;
} PROPERTYKEY;
typedef const PROPERTYKEY& REFPROPERTYKEY;

inline bool IsEqualPropertyKey(const PROPERTYKEY& a, const PROPERTYKEY& b) {
    return a.pid == b.pid && IsEqualGUID(a.fmtid, b.fmtid);
}
inline bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) {
    return IsEqualPropertyKey(a, b);
}
inline bool operator!=(const PROPERTYKEY& a, const PROPERTYKEY& b) { return !(a == b); }

// The runtime. CoInitializeEx counts per thread: S_OK for the first call on a
// thread, S_FALSE for each further one, and every successful call is matched by
// one CoUninitialize. Objects are created only on threads that joined.
typedef enum tagCOINIT {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8
} COINIT;

typedef enum tagCLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10
} CLSCTX;

STDAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
STDAPI_(void) CoUninitialize(void);
STDAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                        LPVOID* ppv);
STDAPI CoCreateGuid(GUID* pguid);

STDAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb);
STDAPI_(LPVOID) CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
STDAPI_(void) CoTaskMemFree(LPVOID pv);

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;

STDAPI_(BSTR) SysAllocString(const OLECHAR* psz);
STDAPI_(BSTR) SysAllocStringLen(const OLECHAR* strIn, UINT ui);
STDAPI_(void) SysFreeString(BSTR bstrString);
STDAPI_(UINT) SysStringLen(BSTR pbstr);

// The registry string form: 38 characters, braced, upper-case hexadecimal. The
// string from StringFromCLSID is task memory.
STDAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
STDAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
TORVEN_PLATFORM_API int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);

// Variants.
typedef USHORT VARTYPE;
typedef SHORT VARIANT_BOOL;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_FILETIME = 64,
    VT_BLOB = 65,
    VT_CLSID = 72,
    VT_VECTOR = 0x1000,
};

typedef struct tagCAUB {
    ULONG cElems;
    UCHAR* pElems;
} CAUB;

typedef struct tagCALPWSTR {
    ULONG cElems;
    LPWSTR* pElems;
} CALPWSTR;

typedef struct tagBLOB {
    ULONG cbSize;
    BYTE* pBlobData;
} BLOB;

typedef struct tagPROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        CHAR cVal;
        UCHAR bVal;
        SHORT iVal;
        USHORT uiVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        LARGE_INTEGER hVal;  // as the SDK declares them: the value is QuadPart
        ULARGE_INTEGER uhVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        FILETIME filetime;
        CLSID* puuid;
        BSTR bstrVal;
        IUnknown* punkVal;
        LPSTR pszVal;
        LPWSTR pwszVal;
        CAUB caub;
        CALPWSTR calpwstr;
        BLOB blob;
    };
} PROPVARIANT;
typedef PROPVARIANT* LPPROPVARIANT;
typedef const PROPVARIANT& REFPROPVARIANT;

inline void PropVariantInit(PROPVARIANT* pvar) {
    *pvar = PROPVARIANT{};
}

// Frees what the variant owns (task memory for strings, GUIDs and buffers, the
// BSTR, the interface reference) and leaves it VT_EMPTY. An unknown type gives
// DISP_E_TYPEMISMATCH and leaves the variant as it was.
STDAPI PropVariantClear(PROPVARIANT* pvar);
// A deep copy into an uninitialised destination.
STDAPI PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc);
STDAPI InitPropVariantFromFileTime(const FILETIME* pftIn, PROPVARIANT* ppropvar);
STDAPI InitPropVariantFromBuffer(const void* pv, UINT cb, PROPVARIANT* ppropvar);
STDAPI InitPropVariantFromCLSID(REFCLSID clsid, PROPVARIANT* ppropvar);

#endif  // _WIN32
