// The user-mode driver framework (version 1.9): the callback interfaces the driver
// implements and the framework objects it is handed.
//
// With a Windows Driver Kit (TORVEN_WDK) these come from the kit's wudfddi.h. Without
// one, on Windows and here alike, they are our own declarations, identical in binary
// form to the kit's: every interface whole, with all of its methods in the kit's order
// and with the kit's parameter types, the kit's identifiers and enumeration values. A
// framework built against the kit calls a method by its slot, so one missing method
// moves every method after it.
#pragma once

#include <platform/Com.h>

#if defined(_WIN32) && defined(TORVEN_WDK)

#include <wudfddi.h>

#else

// Named by the interfaces below; the driver never uses them, so they stay incomplete.
struct IWDFIoTarget;
struct IWDFRemoteTarget;
struct IWDFRemoteInterface;
struct IWDFRemoteInterfaceInitialize;
struct IWDFDriverCreatedFile;
struct IWDFRequestCompletionParams;
struct IRequestCallbackRequestCompletion;
struct IRequestCallbackCancel;
struct IQueueCallbackStateChange;
struct IImpersonateCallback;

struct IWDFObject;
struct IWDFDriver;
struct IWDFDevice;
struct IWDFDeviceInitialize;
struct IWDFIoQueue;
struct IWDFIoRequest;
struct IWDFFile;
struct IWDFMemory;
struct IWDFNamedPropertyStore;

typedef enum _WDF_CALLBACK_CONSTRAINT {
    None = 0,
    WdfDeviceLevel = 1,
    WdfLevelReserved = 2,
    WdfLevelMaximum = 3
} WDF_CALLBACK_CONSTRAINT;

// Not the kernel-mode framework's numbering: here "use the default" is zero.
typedef enum _WDF_TRI_STATE { WdfUseDefault = 0, WdfFalse = 1, WdfTrue = 2 } WDF_TRI_STATE;

typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchSequential = 1,
    WdfIoQueueDispatchParallel = 2,
    WdfIoQueueDispatchManual = 3,
    WdfIoQueueDispatchMaximum = 4
} WDF_IO_QUEUE_DISPATCH_TYPE;

typedef enum _WDF_IO_QUEUE_STATE {
    WdfIoQueueAcceptRequests = 0x01,
    WdfIoQueueDispatchRequests = 0x02,
    WdfIoQueueNoRequests = 0x04,
    WdfIoQueueDriverNoRequests = 0x08,
    WdfIoQueuePnpHeld = 0x10
} WDF_IO_QUEUE_STATE;

typedef enum _WDF_REQUEST_TYPE {
    WdfRequestUndefined = 0,
    WdfRequestCreate = 1,
    WdfRequestCleanup = 2,
    WdfRequestRead = 3,
    WdfRequestWrite = 4,
    WdfRequestDeviceIoControl = 5,
    WdfRequestClose = 6,
    WdfRequestUsb = 7,
    WdfRequestOther = 8,
    WdfRequestInternalIoctl = 9,
    WdfRequestTypeNoFormat = 10,
    WdfRequestFlushBuffers = 11,
    WdfRequestQueryInformation = 12,
    WdfRequestSetInformation = 13,
    WdfRequestMaximum = 14
} WDF_REQUEST_TYPE;

typedef enum _WDF_PNP_STATE {
    WdfPnpStateInvalid = 0,
    WdfPnpStateDisabled = 1,
    WdfPnpStateFailed = 2,
    WdfPnpStateRemoved = 3,
    WdfPnpStateResourcesChanged = 4,
    WdfPnpStateDontDisplayInUI = 5,
    WdfPnpStateNotDisableable = 6,
    WdfPnpStateMaximum = 7
} WDF_PNP_STATE;

typedef enum _WDF_PNP_CAPABILITY {
    WdfPnpCapInvalid = 0,
    WdfPnpCapLockSupported = 1,
    WdfPnpCapEjectSupported = 2,
    WdfPnpCapRemovable = 3,
    WdfPnpCapDockDevice = 4,
    WdfPnpCapSurpriseRemovalOk = 5,
    WdfPnpCapNoDisplayInUI = 6,
    WdfPnpCapMaximum = 7
} WDF_PNP_CAPABILITY;

typedef enum _WDF_POWER_DEVICE_STATE {
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0 = 1,
    WdfPowerDeviceD1 = 2,
    WdfPowerDeviceD2 = 3,
    WdfPowerDeviceD3 = 4,
    WdfPowerDeviceD3Final = 5,
    WdfPowerDevicePrepareForHibernation = 6,
    WdfPowerDeviceMaximum = 7
} WDF_POWER_DEVICE_STATE;

typedef enum _WDF_EVENT_TYPE {
    WdfEventReserved = 0,
    WdfEventBroadcast = 1,
    WdfEventMaximum = 2
} WDF_EVENT_TYPE;

typedef enum _WDF_PROPERTY_STORE_RETRIEVE_FLAGS {
    WdfPropertyStoreNormal = 0,
    WdfPropertyStoreCreateIfMissing = 1,
    WdfPropertyStoreCreateVolatile = 2,
    WdfPropertyStoreRetrieveFlagsMask =
        WdfPropertyStoreNormal | WdfPropertyStoreCreateIfMissing | WdfPropertyStoreCreateVolatile
} WDF_PROPERTY_STORE_RETRIEVE_FLAGS;

typedef enum _WDF_PROPERTY_STORE_DISPOSITION {
    CreatedNewStore = 1,
    OpenedExistingStore = 2
} WDF_PROPERTY_STORE_DISPOSITION;

typedef enum _WDF_POWER_POLICY_S0_IDLE_CAPABILITIES {
    IdleCapsInvalid = 0,
    IdleCannotWakeFromS0 = 1,
    IdleCanWakeFromS0 = 2,
    IdleUsbSelectiveSuspend = 3
} WDF_POWER_POLICY_S0_IDLE_CAPABILITIES;

typedef enum _WDF_POWER_POLICY_S0_IDLE_USER_CONTROL {
    IdleUserControlInvalid = 0,
    IdleDoNotAllowUserControl = 1,
    IdleAllowUserControl = 2
} WDF_POWER_POLICY_S0_IDLE_USER_CONTROL;

typedef enum _WDF_POWER_POLICY_SX_WAKE_USER_CONTROL {
    WakeUserControlInvalid = 0,
    WakeDoNotAllowUserControl = 1,
    WakeAllowUserControl = 2
} WDF_POWER_POLICY_SX_WAKE_USER_CONTROL;

typedef enum _WDF_DEVICE_IO_TYPE {
    WdfDeviceIoUndefined = 0,
    WdfDeviceIoNeither = 1,
    WdfDeviceIoBuffered = 2,
    WdfDeviceIoDirect = 3,
    WdfDeviceIoBufferedOrDirect = 4,
    WdfDeviceIoMaximum = 5
} WDF_DEVICE_IO_TYPE;

#ifndef _WIN32
// Windows declares these three with its kernel types.
typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved = 1,
    PowerActionSleep = 2,
    PowerActionHibernate = 3,
    PowerActionShutdown = 4,
    PowerActionShutdownReset = 5,
    PowerActionShutdownOff = 6,
    PowerActionWarmEject = 7
} POWER_ACTION;

typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5
} DEVICE_POWER_STATE;

typedef enum _SECURITY_IMPERSONATION_LEVEL {
    SecurityAnonymous = 0,
    SecurityIdentification = 1,
    SecurityImpersonation = 2,
    SecurityDelegation = 3
} SECURITY_IMPERSONATION_LEVEL;
#endif

// A stretch of a memory object's buffer.
typedef struct _WDFMEMORY_OFFSET {
    SIZE_T BufferOffset;
    SIZE_T BufferLength;
} WDFMEMORY_OFFSET, *PWDFMEMORY_OFFSET;

// The framework version a driver is built for; a driver exports one as
// Microsoft_WDF_UMDF_Version.
typedef struct _UMDF_VERSION_DATA {
    ULONG MajorNumber;
    ULONG MinorNumber;
    ULONG ServiceNumber;
} UMDF_VERSION_DATA, *PUMDF_VERSION_DATA;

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

// Called when a framework object the driver gave a context to is cleaned up.
struct IObjectCleanup : public IUnknown {
    STDMETHOD_(void, OnCleanup)(IWDFObject* pWdfObject) PURE;

protected:
    ~IObjectCleanup() = default;
};

// Framework objects the driver is handed.

struct IWDFObject : public IUnknown {
    STDMETHOD(DeleteWdfObject)() PURE;
    STDMETHOD(AssignContext)(IObjectCleanup* pCleanupCallback, void* pContext) PURE;
    STDMETHOD(RetrieveContext)(void** ppvContext) PURE;
    STDMETHOD_(void, AcquireLock)() PURE;
    STDMETHOD_(void, ReleaseLock)() PURE;

protected:
    ~IWDFObject() = default;
};

struct IWDFDriver : public IWDFObject {
    STDMETHOD(CreateDevice)(IWDFDeviceInitialize* pDeviceInit, IUnknown* pCallbackInterface,
                            IWDFDevice** ppDevice) PURE;
    STDMETHOD(CreateWdfObject)(IUnknown* pCallbackInterface, IWDFObject* pParentObject,
                               IWDFObject** ppWdfObject) PURE;
    STDMETHOD(CreatePreallocatedWdfMemory)(BYTE* pBuff, SIZE_T BufferSize,
                                           IUnknown* pCallbackInterface,
                                           IWDFObject* pParentObject,
                                           IWDFMemory** ppWdfMemory) PURE;
    STDMETHOD(CreateWdfMemory)(SIZE_T BufferSize, IUnknown* pCallbackInterface,
                               IWDFObject* pParentObject, IWDFMemory** ppWdfMemory) PURE;
    STDMETHOD_(BOOL, IsVersionAvailable)(UMDF_VERSION_DATA* pMinimumVersion) PURE;
    STDMETHOD(RetrieveVersionString)(PWSTR pVersion, DWORD* pdwVersionLength) PURE;

protected:
    ~IWDFDriver() = default;
};

struct IWDFDeviceInitialize : public IUnknown {
    STDMETHOD_(void, SetFilter)() PURE;
    STDMETHOD_(void, SetLockingConstraint)(WDF_CALLBACK_CONSTRAINT LockType) PURE;
    STDMETHOD(RetrieveDevicePropertyStore)(PCWSTR pcwszServiceName,
                                           WDF_PROPERTY_STORE_RETRIEVE_FLAGS Flags,
                                           IWDFNamedPropertyStore** ppPropStore,
                                           WDF_PROPERTY_STORE_DISPOSITION* pDisposition) PURE;
    STDMETHOD_(void, SetPowerPolicyOwnership)(BOOL fTrue) PURE;
    STDMETHOD_(void, AutoForwardCreateCleanupClose)(WDF_TRI_STATE State) PURE;
    // pdwSizeInChars in: the buffer's size in characters; out: the characters needed,
    // terminator included. HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when short.
    STDMETHOD(RetrieveDeviceInstanceId)(PWSTR Buffer, DWORD* pdwSizeInChars) PURE;
    STDMETHOD_(void, SetPnpCapability)(WDF_PNP_CAPABILITY Capability, WDF_TRI_STATE Value) PURE;
    STDMETHOD_(WDF_TRI_STATE, GetPnpCapability)(WDF_PNP_CAPABILITY Capability) PURE;

protected:
    ~IWDFDeviceInitialize() = default;
};

struct IWDFDevice : public IWDFObject {
    STDMETHOD(RetrieveDevicePropertyStore)(PCWSTR pcwszServiceName,
                                           WDF_PROPERTY_STORE_RETRIEVE_FLAGS Flags,
                                           IWDFNamedPropertyStore** ppPropStore,
                                           WDF_PROPERTY_STORE_DISPOSITION* pDisposition) PURE;
    STDMETHOD_(void, GetDriver)(IWDFDriver** ppWdfDriver) PURE;
    STDMETHOD(RetrieveDeviceInstanceId)(PWSTR Buffer, DWORD* pdwSizeInChars) PURE;
    STDMETHOD_(void, GetDefaultIoTarget)(IWDFIoTarget** ppWdfIoTarget) PURE;
    STDMETHOD(CreateWdfFile)(LPCWSTR pcwszFileName, IWDFDriverCreatedFile** ppFile) PURE;
    // Null while the device has no default queue.
    STDMETHOD_(void, GetDefaultIoQueue)(IWDFIoQueue** ppWdfIoQueue) PURE;
    STDMETHOD(CreateIoQueue)(IUnknown* pCallbackInterface, BOOL bDefaultQueue,
                             WDF_IO_QUEUE_DISPATCH_TYPE DispatchType, BOOL bPowerManaged,
                             BOOL bAllowZeroLengthRequests, IWDFIoQueue** ppIoQueue) PURE;
    STDMETHOD(CreateDeviceInterface)(LPCGUID pDeviceInterfaceGuid,
                                     PCWSTR pReferenceString) PURE;
    STDMETHOD(AssignDeviceInterfaceState)(LPCGUID pDeviceInterfaceGuid,
                                          PCWSTR pReferenceString, BOOL Enable) PURE;
    STDMETHOD(RetrieveDeviceName)(PWSTR pDeviceName, DWORD* pdwDeviceNameLength) PURE;
    STDMETHOD(PostEvent)(REFGUID EventGuid, WDF_EVENT_TYPE EventType, BYTE* pbData,
                         DWORD cbDataSize) PURE;
    STDMETHOD(ConfigureRequestDispatching)(IWDFIoQueue* pQueue, WDF_REQUEST_TYPE RequestType,
                                           BOOL Forward) PURE;
    STDMETHOD_(void, SetPnpState)(WDF_PNP_STATE State, WDF_TRI_STATE Value) PURE;
    STDMETHOD_(WDF_TRI_STATE, GetPnpState)(WDF_PNP_STATE State) PURE;
    STDMETHOD_(void, CommitPnpState)() PURE;
    STDMETHOD(CreateRequest)(IUnknown* pCallbackInterface, IWDFObject* pParentObject,
                             IWDFIoRequest** ppRequest) PURE;
    STDMETHOD(CreateSymbolicLink)(PCWSTR pSymbolicLink) PURE;

protected:
    ~IWDFDevice() = default;
};

struct IWDFDevice2 : public IWDFDevice {
    STDMETHOD(AssignS0IdleSettings)(WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps,
                                    DEVICE_POWER_STATE DxState, ULONG IdleTimeout,
                                    WDF_POWER_POLICY_S0_IDLE_USER_CONTROL UserControlOfIdleSettings,
                                    WDF_TRI_STATE Enabled) PURE;
    STDMETHOD(StopIdle)(BOOL WaitForD0) PURE;
    STDMETHOD_(void, ResumeIdle)() PURE;
    STDMETHOD(CreateSymbolicLinkWithReferenceString)(PCWSTR pSymbolicLink,
                                                     PCWSTR pReferenceString) PURE;
    STDMETHOD(RegisterRemoteInterfaceNotification)(LPCGUID pDeviceInterfaceGuid,
                                                   BOOL IncludeExistingInterfaces) PURE;
    STDMETHOD(CreateRemoteInterface)(IWDFRemoteInterfaceInitialize* pRemoteInterfaceInit,
                                     IUnknown* pCallbackInterface,
                                     IWDFRemoteInterface** ppRemoteInterface) PURE;
    STDMETHOD(CreateRemoteTarget)(IUnknown* pCallbackInterface, IWDFObject* pParentObject,
                                  IWDFRemoteTarget** ppRemoteTarget) PURE;
    STDMETHOD_(void, GetDeviceStackIoTypePreference)(WDF_DEVICE_IO_TYPE* ReadWritePreference,
                                                     WDF_DEVICE_IO_TYPE* IoControlPreference) PURE;
    STDMETHOD(AssignSxWakeSettings)(DEVICE_POWER_STATE DxState,
                                    WDF_POWER_POLICY_SX_WAKE_USER_CONTROL UserControlOfWakeSettings,
                                    WDF_TRI_STATE Enabled) PURE;
    // The system power action in progress; valid only within a power callback.
    STDMETHOD_(POWER_ACTION, GetSystemPowerAction)() PURE;

protected:
    ~IWDFDevice2() = default;
};

struct IWDFIoQueue : public IWDFObject {
    STDMETHOD_(void, GetDevice)(IWDFDevice** ppWdfDevice) PURE;
    STDMETHOD(ConfigureRequestDispatching)(WDF_REQUEST_TYPE RequestType, BOOL Forward) PURE;
    STDMETHOD_(WDF_IO_QUEUE_STATE, GetState)(ULONG* pulNumOfRequestsInQueue,
                                             ULONG* pulNumOfRequestsInDriver) PURE;
    STDMETHOD(RetrieveNextRequest)(IWDFIoRequest** ppRequest) PURE;
    STDMETHOD(RetrieveNextRequestByFileObject)(IWDFFile* pFile, IWDFIoRequest** ppRequest) PURE;
    STDMETHOD_(void, Start)() PURE;
    STDMETHOD_(void, Stop)(IQueueCallbackStateChange* pStopComplete) PURE;
    STDMETHOD_(void, StopSynchronously)() PURE;
    STDMETHOD_(void, Drain)(IQueueCallbackStateChange* pDrainComplete) PURE;
    STDMETHOD_(void, DrainSynchronously)() PURE;
    STDMETHOD_(void, Purge)(IQueueCallbackStateChange* pPurgeComplete) PURE;
    STDMETHOD_(void, PurgeSynchronously)() PURE;

protected:
    ~IWDFIoQueue() = default;
};

struct IWDFMemory : public IWDFObject {
    STDMETHOD(CopyFromMemory)(IWDFMemory* pSourceMemory, PWDFMEMORY_OFFSET pSourceOffset) PURE;
    STDMETHOD(CopyToBuffer)(ULONG_PTR SourceOffset, void* pTargetBuffer,
                            SIZE_T NumOfBytesToCopyTo) PURE;
    STDMETHOD(CopyFromBuffer)(ULONG_PTR DestOffset, void* pSourceBuffer,
                              SIZE_T NumOfBytesToCopyFrom) PURE;
    STDMETHOD_(SIZE_T, GetSize)() PURE;
    STDMETHOD_(void*, GetDataBuffer)(SIZE_T* BufferSize) PURE;
    STDMETHOD_(void, SetBuffer)(void* pBuffer, SIZE_T BufferSize) PURE;

protected:
    ~IWDFMemory() = default;
};

struct IWDFIoRequest : public IWDFObject {
    // Each request is completed exactly once.
    STDMETHOD_(void, CompleteWithInformation)(HRESULT CompletionStatus,
                                              SIZE_T Information) PURE;
    STDMETHOD_(void, SetInformation)(ULONG_PTR Information) PURE;
    STDMETHOD_(void, Complete)(HRESULT CompletionStatus) PURE;
    STDMETHOD_(void, SetCompletionCallback)(IRequestCallbackRequestCompletion* pCompletionCallback,
                                            void* pContext) PURE;
    STDMETHOD_(WDF_REQUEST_TYPE, GetType)() PURE;
    STDMETHOD_(void, GetCreateParameters)(ULONG* pOptions, USHORT* pFileAttributes,
                                          USHORT* pShareAccess) PURE;
    STDMETHOD_(void, GetReadParameters)(SIZE_T* pSizeInBytes, LONGLONG* pullOffset,
                                        ULONG* pulKey) PURE;
    STDMETHOD_(void, GetWriteParameters)(SIZE_T* pSizeInBytes, LONGLONG* pullOffset,
                                         ULONG* pulKey) PURE;
    STDMETHOD_(void, GetDeviceIoControlParameters)(ULONG* pControlCode,
                                                   SIZE_T* pInBufferSize,
                                                   SIZE_T* pOutBufferSize) PURE;
    STDMETHOD_(void, GetOutputMemory)(IWDFMemory** ppWdfMemory) PURE;
    STDMETHOD_(void, GetInputMemory)(IWDFMemory** ppWdfMemory) PURE;
    STDMETHOD_(void, MarkCancelable)(IRequestCallbackCancel* pCancelCallback) PURE;
    STDMETHOD(UnmarkCancelable)() PURE;
    STDMETHOD_(BOOL, CancelSentRequest)() PURE;
    STDMETHOD(ForwardToIoQueue)(IWDFIoQueue* pDestination) PURE;
    STDMETHOD(Send)(IWDFIoTarget* pIoTarget, ULONG Flags, LONGLONG Timeout) PURE;
    STDMETHOD_(void, GetFileObject)(IWDFFile** ppFileObject) PURE;
    STDMETHOD_(void, FormatUsingCurrentType)() PURE;
    STDMETHOD_(ULONG, GetRequestorProcessId)() PURE;
    STDMETHOD_(void, GetIoQueue)(IWDFIoQueue** ppWdfIoQueue) PURE;
    STDMETHOD(Impersonate)(SECURITY_IMPERSONATION_LEVEL ImpersonationLevel,
                           IImpersonateCallback* pCallback, void* pvContext) PURE;
    STDMETHOD_(BOOL, IsFrom32BitProcess)() PURE;
    STDMETHOD_(void, GetCompletionParams)(IWDFRequestCompletionParams** ppCompletionParams) PURE;

protected:
    ~IWDFIoRequest() = default;
};

struct IWDFFile : public IWDFObject {
    STDMETHOD(RetrieveFileName)(PWSTR pFileName, DWORD* pdwFileNameLengthInChars) PURE;
    STDMETHOD_(void, GetDevice)(IWDFDevice** ppWdfDevice) PURE;

protected:
    ~IWDFFile() = default;
};

struct IWDFNamedPropertyStore : public IUnknown {
    STDMETHOD(GetNamedValue)(LPCWSTR pszName, PROPVARIANT* pv) PURE;
    STDMETHOD(SetNamedValue)(LPCWSTR pszName, const PROPVARIANT* pv) PURE;
    STDMETHOD(GetNameCount)(DWORD* pdwCount) PURE;
    // The name is task memory; the caller frees it with CoTaskMemFree.
    STDMETHOD(GetNameAt)(DWORD index, PWSTR* ppwszName) PURE;

protected:
    ~IWDFNamedPropertyStore() = default;
};

#endif  // TORVEN_WDK

#include <platform/ComBase.h>

// Identifiers, the kit's. With the kit, it defines them.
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
TORVEN_UMDF_IID(IID_IObjectCleanup, 0x244abe3a, 0xabbc, 0x43b1, 0xa8, 0x77, 0xf0, 0x00, 0x77, 0x55, 0x0e, 0x6a);
TORVEN_UMDF_IID(IID_IWDFObject, 0x64275c66, 0x2e71, 0x4060, 0xb5, 0xf4, 0x3a, 0x76, 0xdf, 0x96, 0xed, 0x3c);
TORVEN_UMDF_IID(IID_IWDFDriver, 0xad368ebe, 0x4139, 0x43e3, 0xa8, 0x75, 0x69, 0xb2, 0x66, 0xa9, 0x13, 0x9c);
TORVEN_UMDF_IID(IID_IWDFDeviceInitialize, 0x74cc381c, 0x0871, 0x43c1, 0x87, 0x8b, 0x3f, 0x7c, 0x9d, 0x16, 0x93, 0x3d);
TORVEN_UMDF_IID(IID_IWDFDevice, 0xd657fe45, 0x460a, 0x49c3, 0x82, 0x19, 0x76, 0x6a, 0xe8, 0x03, 0x2a, 0x80);
TORVEN_UMDF_IID(IID_IWDFDevice2, 0x1b0d07b1, 0xf596, 0x4a76, 0x99, 0xb3, 0xb9, 0x49, 0x2a, 0xd8, 0xdf, 0x9f);
TORVEN_UMDF_IID(IID_IWDFIoQueue, 0xae1162b9, 0x8b11, 0x4714, 0x99, 0x3d, 0x93, 0xdc, 0x48, 0xcc, 0x9e, 0x8a);
TORVEN_UMDF_IID(IID_IWDFMemory, 0xab098f88, 0x8f16, 0x472a, 0xb0, 0xbc, 0xec, 0xa4, 0x64, 0x86, 0xc1, 0x02);
TORVEN_UMDF_IID(IID_IWDFIoRequest, 0x896df312, 0x22b4, 0x4a9d, 0x95, 0xdd, 0xa3, 0x64, 0xaa, 0xf5, 0x97, 0x69);
TORVEN_UMDF_IID(IID_IWDFFile, 0xcc8fe04b, 0xfe8b, 0x4245, 0xaf, 0xd6, 0xc3, 0x1b, 0xc8, 0x30, 0xc7, 0x91);
TORVEN_UMDF_IID(IID_IWDFNamedPropertyStore, 0x394b48c9, 0xbca0, 0x498f, 0x8e, 0x2c, 0x01, 0x22, 0x54, 0x64, 0xa9, 0x32);

#undef TORVEN_UMDF_IID

TORVEN_INTERFACE_ID(IDriverEntry, IID_IDriverEntry);
TORVEN_INTERFACE_ID(IPnpCallbackHardware, IID_IPnpCallbackHardware);
TORVEN_INTERFACE_ID(IPnpCallback, IID_IPnpCallback);
TORVEN_INTERFACE_ID(IFileCallbackCleanup, IID_IFileCallbackCleanup);
TORVEN_INTERFACE_ID(IQueueCallbackDeviceIoControl, IID_IQueueCallbackDeviceIoControl);
TORVEN_INTERFACE_ID(IObjectCleanup, IID_IObjectCleanup);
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
