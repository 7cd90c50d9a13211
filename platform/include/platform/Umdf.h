// The user-mode driver framework (version 1.9) as the driver uses it: the callback
// interfaces the driver implements and the framework objects it is handed.
//
// With a Windows Driver Kit (TORVEN_WDK) these come from the kit's wudfddi.h. Without
// one, on Windows and here alike, they are our own declarations of the operations
// the driver and the stand-in framework use, in the kit's order of declaration but
// without the operations nobody here calls; such a build runs on the stand-in
// framework only.
#pragma once

#include <platform/Com.h>

#if defined(_WIN32) && defined(TORVEN_WDK)

#include <wudfddi.h>

#else

struct IWDFDriver;
struct IWDFDevice;
struct IWDFDeviceInitialize;
struct IWDFIoQueue;
struct IWDFIoRequest;
struct IWDFFile;
struct IWDFMemory;
struct IWDFNamedPropertyStore;

typedef enum _WDF_CALLBACK_CONSTRAINT {
    WdfCallbackConstraintInvalid = 0,
    None = 1,
    WdfDeviceLevel = 2,
    WdfCallbackConstraintMaximum
} WDF_CALLBACK_CONSTRAINT;

typedef enum _WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 } WDF_TRI_STATE;

typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential = 1,
    WdfIoQueueDispatchParallel = 2,
    WdfIoQueueDispatchManual = 3,
    WdfIoQueueDispatchMax
} WDF_IO_QUEUE_DISPATCH_TYPE;

typedef enum _WDF_POWER_DEVICE_STATE {
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0 = 1,
    WdfPowerDeviceD1 = 2,
    WdfPowerDeviceD2 = 3,
    WdfPowerDeviceD3 = 4,
    WdfPowerDeviceD3Final = 5,
    WdfPowerDevicePrepareForHibernation = 6,
    WdfPowerDeviceMaximum
} WDF_POWER_DEVICE_STATE;

typedef enum _WDF_PROPERTY_STORE_RETRIEVE_FLAGS {
    WdfPropertyStoreNormal = 0,
    WdfPropertyStoreCreateIfMissing = 1,
    WdfPropertyStoreCreateVolatile = 2,
    WdfPropertyStoreMaximum = 4
} WDF_PROPERTY_STORE_RETRIEVE_FLAGS;

typedef enum _WDF_PROPERTY_STORE_DISPOSITION {
    CreatedNewStore = 0,
    OpenedExistingStore = 1
} WDF_PROPERTY_STORE_DISPOSITION;

#ifndef _WIN32
typedef enum {
    PowerActionNone = 0,
    PowerActionReserved = 1,
    PowerActionSleep = 2,
    PowerActionHibernate = 3,
    PowerActionShutdown = 4,
    PowerActionShutdownReset = 5,
    PowerActionShutdownOff = 6,
    PowerActionWarmEject = 7
} POWER_ACTION;
#endif

// Callbacks the driver implements.

struct IDriverEntry : public IUnknown {
    STDMETHOD(OnInitialize)(IWDFDriver* pWdfDriver) PURE;
    STDMETHOD(OnDeviceAdd)(IWDFDriver* pWdfDriver, IWDFDeviceInitialize* pWdfDeviceInit) PURE;
    STDMETHOD_(void, OnDeinitialize)(IWDFDriver* pWdfDriver) PURE;

protected:
    ~IDriverEntry() = default;
};

struct IPnpCallbackHardware : public IUnknown {
    STDMETHOD(OnPrepareHardware)(IWDFDevice* pWdfDevice) PURE;
    STDMETHOD(OnReleaseHardware)(IWDFDevice* pWdfDevice) PURE;

protected:
    ~IPnpCallbackHardware() = default;
};

struct IPnpCallback : public IUnknown {
    STDMETHOD(OnD0Entry)(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE previousState) PURE;
    STDMETHOD(OnD0Exit)(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE newState) PURE;
    STDMETHOD_(void, OnSurpriseRemoval)(IWDFDevice* pWdfDevice) PURE;
    STDMETHOD(OnQueryRemove)(IWDFDevice* pWdfDevice) PURE;
    STDMETHOD(OnQueryStop)(IWDFDevice* pWdfDevice) PURE;

protected:
    ~IPnpCallback() = default;
};

struct IFileCallbackCleanup : public IUnknown {
    STDMETHOD_(void, OnCleanupFile)(IWDFFile* pWdfFileObject) PURE;

protected:
    ~IFileCallbackCleanup() = default;
};

struct IQueueCallbackDeviceIoControl : public IUnknown {
    STDMETHOD_(void, OnDeviceIoControl)(IWDFIoQueue* pWdfQueue, IWDFIoRequest* pWdfRequest,
                                        ULONG ControlCode, SIZE_T InputBufferSizeInBytes,
                                        SIZE_T OutputBufferSizeInBytes) PURE;

protected:
    ~IQueueCallbackDeviceIoControl() = default;
};

// Framework objects the driver is handed.

struct IWDFObject : public IUnknown {
    STDMETHOD(DeleteWdfObject)() PURE;

protected:
    ~IWDFObject() = default;
};

struct IWDFDriver : public IWDFObject {
    STDMETHOD(CreateDevice)(IWDFDeviceInitialize* pDeviceInit, IUnknown* pCallbackInterface,
                            IWDFDevice** ppDevice) PURE;

protected:
    ~IWDFDriver() = default;
};

struct IWDFDeviceInitialize : public IUnknown {
    STDMETHOD_(void, SetLockingConstraint)(WDF_CALLBACK_CONSTRAINT LockType) PURE;
    STDMETHOD_(void, SetPowerPolicyOwnership)(BOOL fTrue) PURE;
    STDMETHOD_(void, AutoForwardCreateCleanupClose)(WDF_TRI_STATE State) PURE;
    // cchBuffer in: the buffer's size in characters; out: the characters needed,
    // terminator included. HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when short.
    STDMETHOD(RetrieveDeviceInstanceId)(LPWSTR Buffer, DWORD* pdwSizeInChars) PURE;

protected:
    ~IWDFDeviceInitialize() = default;
};

struct IWDFDevice : public IWDFObject {
    STDMETHOD(RetrieveDeviceInstanceId)(LPWSTR Buffer, DWORD* pdwSizeInChars) PURE;
    STDMETHOD(RetrieveDevicePropertyStore)(LPCWSTR pcwszServiceName,
                                           WDF_PROPERTY_STORE_RETRIEVE_FLAGS Flags,
                                           IWDFNamedPropertyStore** ppPropStore,
                                           WDF_PROPERTY_STORE_DISPOSITION* pDisposition) PURE;
    STDMETHOD(CreateIoQueue)(IUnknown* pCallbackInterface, BOOL bDefaultQueue,
                             WDF_IO_QUEUE_DISPATCH_TYPE DispatchType, BOOL bPowerManaged,
                             BOOL bAllowZeroLengthRequests, IWDFIoQueue** ppIoQueue) PURE;
    STDMETHOD_(void, GetDefaultIoQueue)(IWDFIoQueue** ppWdfIoQueue) PURE;

protected:
    ~IWDFDevice() = default;
};

struct IWDFDevice2 : public IWDFDevice {
    STDMETHOD_(POWER_ACTION, GetSystemPowerAction)() PURE;

protected:
    ~IWDFDevice2() = default;
};

struct IWDFIoQueue : public IWDFObject {
    STDMETHOD_(void, GetDevice)(IWDFDevice** ppWdfDevice) PURE;

protected:
    ~IWDFIoQueue() = default;
};

struct IWDFMemory : public IWDFObject {
    STDMETHOD_(void*, GetDataBuffer)(SIZE_T* BufferSize) PURE;

protected:
    ~IWDFMemory() = default;
};

struct IWDFIoRequest : public IWDFObject {
    // Each request is completed exactly once.
    STDMETHOD_(void, CompleteWithInformation)(HRESULT CompletionStatus,
                                              SIZE_T Information) PURE;
    STDMETHOD_(void, Complete)(HRESULT CompletionStatus) PURE;
    STDMETHOD_(void, GetDeviceIoControlParameters)(ULONG* pControlCode,
                                                   SIZE_T* pInBufferSize,
                                                   SIZE_T* pOutBufferSize) PURE;
    STDMETHOD_(void, GetInputMemory)(IWDFMemory** ppWdfMemory) PURE;
    STDMETHOD_(void, GetOutputMemory)(IWDFMemory** ppWdfMemory) PURE;
    STDMETHOD_(void, GetFileObject)(IWDFFile** ppFileObject) PURE;

protected:
    ~IWDFIoRequest() = default;
};

struct IWDFFile : public IWDFObject {
    STDMETHOD_(void, GetDevice)(IWDFDevice** ppWdfDevice) PURE;

protected:
    ~IWDFFile() = default;
};

struct IWDFNamedPropertyStore : public IUnknown {
    STDMETHOD(GetNamedValue)(LPCWSTR pszName, PROPVARIANT* pv) PURE;
    STDMETHOD(SetNamedValue)(LPCWSTR pszName, const PROPVARIANT* pv) PURE;
    STDMETHOD(GetNameCount)(DWORD* pdwCount) PURE;
    STDMETHOD(GetNameAt)(DWORD index, PWSTR* ppwszName) PURE;

protected:
    ~IWDFNamedPropertyStore() = default;
};

#endif  // TORVEN_WDK

#include <platform/ComBase.h>

// Identifiers. The callback interfaces' and IWDFDevice2's are the framework's;
// the other framework objects are never queried by the driver, and without a kit
// their identifiers are ours, for the stand-in's interface maps.
#if defined(_WIN32) && defined(TORVEN_WDK)
#define TORVEN_UMDF_IID(name, ...) static_assert(true, "the kit defines " #name)
#elif defined(_WIN32)
#define TORVEN_UMDF_IID(name, l, w1, w2, ...) \
    EXTERN_C const IID DECLSPEC_SELECTANY name = {l, w1, w2, {__VA_ARGS__}}
#else
#define TORVEN_UMDF_IID(name, l, w1, w2, ...) inline constexpr IID name = {l, w1, w2, {__VA_ARGS__}}
#endif

TORVEN_UMDF_IID(IID_IDriverEntry, 0x1bec7499, 0x8881, 0x4f2b, 0xb0, 0x1c, 0xa1, 0xa9, 0x07, 0x30, 0x4a, 0xfc);
TORVEN_UMDF_IID(IID_IPnpCallbackHardware, 0x51433bd3, 0xc7c1, 0x4bd8, 0xb4, 0xc1, 0xab, 0x1e, 0x03, 0x46, 0x26, 0xcc);
TORVEN_UMDF_IID(IID_IPnpCallback, 0x27c32374, 0xcc45, 0x4840, 0x85, 0x7e, 0x8e, 0x5e, 0xf7, 0xc0, 0xeb, 0xff);
TORVEN_UMDF_IID(IID_IFileCallbackCleanup, 0x35c5f79c, 0x6d81, 0x4819, 0xaa, 0x64, 0xd6, 0xa8, 0x93, 0x9d, 0x94, 0xd6);
TORVEN_UMDF_IID(IID_IQueueCallbackDeviceIoControl, 0xc5411408, 0x0f1e, 0x4ed6, 0xa4, 0x12, 0x36, 0xdd, 0x15, 0xee, 0xe7, 0x07);
TORVEN_UMDF_IID(IID_IWDFObject, 0x8a1528fa, 0x7c3e, 0x4d56, 0x95, 0x0e, 0x73, 0xc5, 0x7d, 0x17, 0x80, 0x99);
TORVEN_UMDF_IID(IID_IWDFDriver, 0x6f0df5bf, 0xe105, 0x478e, 0x9c, 0x79, 0xad, 0x87, 0x84, 0x11, 0x6c, 0x19);
TORVEN_UMDF_IID(IID_IWDFDeviceInitialize, 0xd8cb7d5f, 0x1f34, 0x4c69, 0xad, 0x2c, 0x3c, 0x47, 0xcb, 0xeb, 0xe1, 0x6c);
TORVEN_UMDF_IID(IID_IWDFDevice, 0x5e3fe5a1, 0x51d6, 0x4c81, 0xad, 0x78, 0x45, 0xfd, 0xd8, 0x72, 0x7f, 0x6e);
TORVEN_UMDF_IID(IID_IWDFDevice2, 0x1b0d07b1, 0xf596, 0x4a76, 0x99, 0xb3, 0xb9, 0x49, 0x2a, 0xd8, 0xdf, 0x9f);
TORVEN_UMDF_IID(IID_IWDFIoQueue, 0xe9b9e4de, 0x1ee3, 0x4267, 0x92, 0x56, 0x91, 0xba, 0xb7, 0xaf, 0xc5, 0x78);
TORVEN_UMDF_IID(IID_IWDFMemory, 0x1504cb16, 0x9ea0, 0x4d05, 0x8a, 0x69, 0xfe, 0xe0, 0xa6, 0x28, 0x2d, 0x9d);
TORVEN_UMDF_IID(IID_IWDFIoRequest, 0x0dec2557, 0xd97a, 0x4558, 0xa4, 0x88, 0xf4, 0x43, 0xed, 0xe3, 0x87, 0xd2);
TORVEN_UMDF_IID(IID_IWDFFile, 0x45361cd5, 0x051b, 0x4b75, 0x94, 0x8a, 0xce, 0x39, 0x7e, 0x04, 0x9a, 0xf9);
TORVEN_UMDF_IID(IID_IWDFNamedPropertyStore, 0xa1c88b87, 0xa98a, 0x4fcd, 0x80, 0x91, 0x5b, 0xa7, 0x51, 0x2a, 0x7a, 0x93);

#undef TORVEN_UMDF_IID

TORVEN_INTERFACE_ID(IDriverEntry, IID_IDriverEntry);
TORVEN_INTERFACE_ID(IPnpCallbackHardware, IID_IPnpCallbackHardware);
TORVEN_INTERFACE_ID(IPnpCallback, IID_IPnpCallback);
TORVEN_INTERFACE_ID(IFileCallbackCleanup, IID_IFileCallbackCleanup);
TORVEN_INTERFACE_ID(IQueueCallbackDeviceIoControl, IID_IQueueCallbackDeviceIoControl);
TORVEN_INTERFACE_ID(IWDFObject, IID_IWDFObject);
TORVEN_INTERFACE_ID(IWDFDriver, IID_IWDFDriver);
TORVEN_INTERFACE_ID(IWDFDeviceInitialize, IID_IWDFDeviceInitialize);
TORVEN_INTERFACE_ID(IWDFDevice, IID_IWDFDevice);
TORVEN_INTERFACE_ID(IWDFDevice2, IID_IWDFDevice2);
TORVEN_INTERFACE_ID(IWDFIoQueue, IID_IWDFIoQueue);
TORVEN_INTERFACE_ID(IWDFMemory, IID_IWDFMemory);
TORVEN_INTERFACE_ID(IWDFIoRequest, IID_IWDFIoRequest);
TORVEN_INTERFACE_ID(IWDFFile, IID_IWDFFile);
TORVEN_INTERFACE_ID(IWDFNamedPropertyStore, IID_IWDFNamedPropertyStore);
