// The Windows Portable Devices containers the sensor interfaces carry: a set of
// PROPERTYKEY/PROPVARIANT pairs, a list of keys and a list of value sets.
//
// On Windows this is the SDK. Elsewhere the interfaces are declared here with every
// method in the SDK's order, and the stand-in library implements the three classes.
#pragma once

#include <platform/Com.h>

#ifdef _WIN32

#include <portabledevicetypes.h>

#if defined(__MINGW32__)
// mingw-w64 declares the interfaces and the values class but not these two class
// ids; selectany storage as INITGUID would give it, so every unit may define them.
EXTERN_C const CLSID DECLSPEC_SELECTANY CLSID_PortableDeviceKeyCollection = {
    0xde2d022d, 0x2480, 0x43be, {0x97, 0xf0, 0xd1, 0xfa, 0x2c, 0xf9, 0x8f, 0x4f}};
EXTERN_C const CLSID DECLSPEC_SELECTANY CLSID_PortableDeviceValuesCollection = {
    0x3882134d, 0x14cf, 0x4220, {0x9c, 0xb4, 0x43, 0x5f, 0x86, 0xd8, 0x3f, 0x60}};
#endif

#else

// Named by the interfaces; the stand-in has no class behind them.
struct IPropertyStore;
struct IPortableDevicePropVariantCollection;

struct IPortableDeviceKeyCollection;
struct IPortableDeviceValuesCollection;

// Keys are unique; setting a key already present replaces its value where it stands.
// Set... copies the value in, Get... copies it out for the caller to free. A value of
// another type than the typed getter reads gives DISP_E_TYPEMISMATCH, an absent key
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
struct IPortableDeviceValues : public IUnknown {
    STDMETHOD(GetCount)(DWORD* pcelt) PURE;
    // Either output may be null.
    STDMETHOD(GetAt)(const DWORD index, PROPERTYKEY* pKey, PROPVARIANT* pValue) PURE;
    STDMETHOD(SetValue)(REFPROPERTYKEY key, const PROPVARIANT* pValue) PURE;
    STDMETHOD(GetValue)(REFPROPERTYKEY key, PROPVARIANT* pValue) PURE;
    STDMETHOD(SetStringValue)(REFPROPERTYKEY key, LPCWSTR Value) PURE;
    // The string is task memory; the caller frees it with CoTaskMemFree.
    STDMETHOD(GetStringValue)(REFPROPERTYKEY key, LPWSTR* pValue) PURE;
    STDMETHOD(SetUnsignedIntegerValue)(REFPROPERTYKEY key, const ULONG Value) PURE;
    STDMETHOD(GetUnsignedIntegerValue)(REFPROPERTYKEY key, ULONG* pValue) PURE;
    STDMETHOD(SetSignedIntegerValue)(REFPROPERTYKEY key, const LONG Value) PURE;
    STDMETHOD(GetSignedIntegerValue)(REFPROPERTYKEY key, LONG* pValue) PURE;
    STDMETHOD(SetUnsignedLargeIntegerValue)(REFPROPERTYKEY key, const ULONGLONG Value) PURE;
    STDMETHOD(GetUnsignedLargeIntegerValue)(REFPROPERTYKEY key, ULONGLONG* pValue) PURE;
    STDMETHOD(SetSignedLargeIntegerValue)(REFPROPERTYKEY key, const LONGLONG Value) PURE;
    STDMETHOD(GetSignedLargeIntegerValue)(REFPROPERTYKEY key, LONGLONG* pValue) PURE;
    STDMETHOD(SetFloatValue)(REFPROPERTYKEY key, const FLOAT fValue) PURE;
    STDMETHOD(GetFloatValue)(REFPROPERTYKEY key, FLOAT* pfValue) PURE;
    STDMETHOD(SetErrorValue)(REFPROPERTYKEY key, const HRESULT Value) PURE;
    STDMETHOD(GetErrorValue)(REFPROPERTYKEY key, HRESULT* pValue) PURE;
    STDMETHOD(SetKeyValue)(REFPROPERTYKEY key, REFPROPERTYKEY Value) PURE;
    STDMETHOD(GetKeyValue)(REFPROPERTYKEY key, PROPERTYKEY* pValue) PURE;
    STDMETHOD(SetBoolValue)(REFPROPERTYKEY key, const BOOL Value) PURE;
    STDMETHOD(GetBoolValue)(REFPROPERTYKEY key, BOOL* pValue) PURE;
    // The set holds a reference; the getter hands out one more.
    STDMETHOD(SetIUnknownValue)(REFPROPERTYKEY key, IUnknown* pValue) PURE;
    STDMETHOD(GetIUnknownValue)(REFPROPERTYKEY key, IUnknown** ppValue) PURE;
    STDMETHOD(SetGuidValue)(REFPROPERTYKEY key, REFGUID Value) PURE;
    STDMETHOD(GetGuidValue)(REFPROPERTYKEY key, GUID* pValue) PURE;
    // Empty buffers are refused. The buffer handed out is task memory.
    STDMETHOD(SetBufferValue)(REFPROPERTYKEY key, BYTE* pValue, DWORD cbValue) PURE;
    STDMETHOD(GetBufferValue)(REFPROPERTYKEY key, BYTE** ppValue, DWORD* pcbValue) PURE;
    STDMETHOD(SetIPortableDeviceValuesValue)(REFPROPERTYKEY key,
                                             IPortableDeviceValues* pValue) PURE;
    STDMETHOD(GetIPortableDeviceValuesValue)(REFPROPERTYKEY key,
                                             IPortableDeviceValues** ppValue) PURE;
    STDMETHOD(SetIPortableDevicePropVariantCollectionValue)(
        REFPROPERTYKEY key, IPortableDevicePropVariantCollection* pValue) PURE;
    STDMETHOD(GetIPortableDevicePropVariantCollectionValue)(
        REFPROPERTYKEY key, IPortableDevicePropVariantCollection** ppValue) PURE;
    STDMETHOD(SetIPortableDeviceKeyCollectionValue)(REFPROPERTYKEY key,
                                                    IPortableDeviceKeyCollection* pValue) PURE;
    STDMETHOD(GetIPortableDeviceKeyCollectionValue)(REFPROPERTYKEY key,
                                                    IPortableDeviceKeyCollection** ppValue) PURE;
    STDMETHOD(SetIPortableDeviceValuesCollectionValue)(
        REFPROPERTYKEY key, IPortableDeviceValuesCollection* pValue) PURE;
    STDMETHOD(GetIPortableDeviceValuesCollectionValue)(
        REFPROPERTYKEY key, IPortableDeviceValuesCollection** ppValue) PURE;
    STDMETHOD(RemoveValue)(REFPROPERTYKEY key) PURE;
    STDMETHOD(CopyValuesFromPropertyStore)(IPropertyStore* pStore) PURE;
    STDMETHOD(CopyValuesToPropertyStore)(IPropertyStore* pStore) PURE;
    STDMETHOD(Clear)() PURE;

protected:
    ~IPortableDeviceValues() = default;
};

// An ordered list of keys; the same key may be added more than once.
struct IPortableDeviceKeyCollection : public IUnknown {
    STDMETHOD(GetCount)(DWORD* pcElems) PURE;
    STDMETHOD(GetAt)(const DWORD dwIndex, PROPERTYKEY* pKey) PURE;
    STDMETHOD(Add)(REFPROPERTYKEY Key) PURE;
    STDMETHOD(Clear)() PURE;
    STDMETHOD(RemoveAt)(const DWORD dwIndex) PURE;

protected:
    ~IPortableDeviceKeyCollection() = default;
};

// An ordered list of value sets, each held by reference: a set taken out with GetAt
// is the one in the list, not a copy.
struct IPortableDeviceValuesCollection : public IUnknown {
    STDMETHOD(GetCount)(DWORD* pcElems) PURE;
    STDMETHOD(GetAt)(const DWORD dwIndex, IPortableDeviceValues** ppValues) PURE;
    STDMETHOD(Add)(IPortableDeviceValues* pValues) PURE;
    STDMETHOD(Clear)() PURE;
    STDMETHOD(RemoveAt)(const DWORD dwIndex) PURE;

protected:
    ~IPortableDeviceValuesCollection() = default;
};

TORVEN_PLATFORM_API const CLSID CLSID_PortableDeviceValues;
TORVEN_PLATFORM_API const IID IID_IPortableDeviceValues;
TORVEN_PLATFORM_API const CLSID CLSID_PortableDeviceKeyCollection;
TORVEN_PLATFORM_API const IID IID_IPortableDeviceKeyCollection;
TORVEN_PLATFORM_API const CLSID CLSID_PortableDeviceValuesCollection;
TORVEN_PLATFORM_API const IID IID_IPortableDeviceValuesCollection;

#endif  // _WIN32

#include <platform/ComBase.h>

TORVEN_INTERFACE_ID(IPortableDeviceValues, IID_IPortableDeviceValues);
TORVEN_INTERFACE_ID(IPortableDeviceKeyCollection, IID_IPortableDeviceKeyCollection);
TORVEN_INTERFACE_ID(IPortableDeviceValuesCollection, IID_IPortableDeviceValuesCollection);
