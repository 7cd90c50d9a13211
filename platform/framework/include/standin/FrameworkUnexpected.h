// Every method of the framework's object interfaces, for the calls this driver is not
// expected to make. Each answers as a framework that does not support the call
// would (E_NOTIMPL, nothing for a void method, empty outputs) and is recorded, so a
// test can say that a whole life of the driver made none. The stand-in's objects
// derive from these and override what the framework really does here.
#pragma once

#include <platform/ComBase.h>
#include <platform/Umdf.h>

namespace standin::framework {

// Records one call of the named method (interface::method).
TORVEN_PLATFORM_API_CXX void unexpectedCall(const char* method) noexcept;

template <typename T>
inline void clearOut(T** out) noexcept {
    if (out != nullptr) {
        *out = nullptr;
    }
}

template <typename Interface>
class UnexpectedObject : public Interface {
public:
    STDMETHODIMP DeleteWdfObject() override { return notImplemented("IWDFObject::DeleteWdfObject"); }
    STDMETHODIMP AssignContext(IObjectCleanup*, void*) override {
        return notImplemented("IWDFObject::AssignContext");
    }
    STDMETHODIMP RetrieveContext(void** ppvContext) override {
        clearOut(ppvContext);
        return notImplemented("IWDFObject::RetrieveContext");
    }
    STDMETHODIMP_(void) AcquireLock() override { unexpectedCall("IWDFObject::AcquireLock"); }
    STDMETHODIMP_(void) ReleaseLock() override { unexpectedCall("IWDFObject::ReleaseLock"); }

protected:
    static HRESULT notImplemented(const char* method) noexcept {
        unexpectedCall(method);
        return E_NOTIMPL;
    }
};

class UnexpectedDriver : public UnexpectedObject<IWDFDriver> {
public:
    STDMETHODIMP CreateDevice(IWDFDeviceInitialize*, IUnknown*, IWDFDevice** ppDevice) override {
        clearOut(ppDevice);
        return notImplemented("IWDFDriver::CreateDevice");
    }
    STDMETHODIMP CreateWdfObject(IUnknown*, IWDFObject*, IWDFObject** ppWdfObject) override {
        clearOut(ppWdfObject);
        return notImplemented("IWDFDriver::CreateWdfObject");
    }
    STDMETHODIMP CreatePreallocatedWdfMemory(BYTE*, SIZE_T, IUnknown*, IWDFObject*,
                                             IWDFMemory** ppWdfMemory) override {
        clearOut(ppWdfMemory);
        return notImplemented("IWDFDriver::CreatePreallocatedWdfMemory");
    }
    STDMETHODIMP CreateWdfMemory(SIZE_T, IUnknown*, IWDFObject*, IWDFMemory** ppWdfMemory) override {
        clearOut(ppWdfMemory);
        return notImplemented("IWDFDriver::CreateWdfMemory");
    }
    STDMETHODIMP_(BOOL) IsVersionAvailable(UMDF_VERSION_DATA*) override {
        unexpectedCall("IWDFDriver::IsVersionAvailable");
        return FALSE;
    }
    STDMETHODIMP RetrieveVersionString(PWSTR, DWORD*) override {
        return notImplemented("IWDFDriver::RetrieveVersionString");
    }
};

class UnexpectedDeviceInitialize : public IWDFDeviceInitialize {
public:
    STDMETHODIMP_(void) SetFilter() override { unexpectedCall("IWDFDeviceInitialize::SetFilter"); }
    STDMETHODIMP_(void) SetLockingConstraint(WDF_CALLBACK_CONSTRAINT) override {
        unexpectedCall("IWDFDeviceInitialize::SetLockingConstraint");
    }
    STDMETHODIMP RetrieveDevicePropertyStore(PCWSTR, WDF_PROPERTY_STORE_RETRIEVE_FLAGS,
                                             IWDFNamedPropertyStore** ppPropStore,
                                             WDF_PROPERTY_STORE_DISPOSITION*) override {
        clearOut(ppPropStore);
        unexpectedCall("IWDFDeviceInitialize::RetrieveDevicePropertyStore");
        return E_NOTIMPL;
    }
    STDMETHODIMP_(void) SetPowerPolicyOwnership(BOOL) override {
        unexpectedCall("IWDFDeviceInitialize::SetPowerPolicyOwnership");
    }
    STDMETHODIMP_(void) AutoForwardCreateCleanupClose(WDF_TRI_STATE) override {
        unexpectedCall("IWDFDeviceInitialize::AutoForwardCreateCleanupClose");
    }
    STDMETHODIMP RetrieveDeviceInstanceId(PWSTR, DWORD*) override {
        unexpectedCall("IWDFDeviceInitialize::RetrieveDeviceInstanceId");
        return E_NOTIMPL;
    }
    STDMETHODIMP_(void) SetPnpCapability(WDF_PNP_CAPABILITY, WDF_TRI_STATE) override {
        unexpectedCall("IWDFDeviceInitialize::SetPnpCapability");
    }
    STDMETHODIMP_(WDF_TRI_STATE) GetPnpCapability(WDF_PNP_CAPABILITY) override {
        unexpectedCall("IWDFDeviceInitialize::GetPnpCapability");
        return WdfUseDefault;
    }
};

template <typename Interface>
class UnexpectedDeviceOf : public UnexpectedObject<Interface> {
    using Base = UnexpectedObject<Interface>;

public:
    STDMETHODIMP RetrieveDevicePropertyStore(PCWSTR, WDF_PROPERTY_STORE_RETRIEVE_FLAGS,
                                             IWDFNamedPropertyStore** ppPropStore,
                                             WDF_PROPERTY_STORE_DISPOSITION*) override {
        clearOut(ppPropStore);
        return Base::notImplemented("IWDFDevice::RetrieveDevicePropertyStore");
    }
    STDMETHODIMP_(void) GetDriver(IWDFDriver** ppWdfDriver) override {
        clearOut(ppWdfDriver);
        unexpectedCall("IWDFDevice::GetDriver");
    }
    STDMETHODIMP RetrieveDeviceInstanceId(PWSTR, DWORD*) override {
        return Base::notImplemented("IWDFDevice::RetrieveDeviceInstanceId");
    }
    STDMETHODIMP_(void) GetDefaultIoTarget(IWDFIoTarget** ppWdfIoTarget) override {
        clearOut(ppWdfIoTarget);
        unexpectedCall("IWDFDevice::GetDefaultIoTarget");
    }
    STDMETHODIMP CreateWdfFile(LPCWSTR, IWDFDriverCreatedFile** ppFile) override {
        clearOut(ppFile);
        return Base::notImplemented("IWDFDevice::CreateWdfFile");
    }
    STDMETHODIMP_(void) GetDefaultIoQueue(IWDFIoQueue** ppWdfIoQueue) override {
        clearOut(ppWdfIoQueue);
        unexpectedCall("IWDFDevice::GetDefaultIoQueue");
    }
    STDMETHODIMP CreateIoQueue(IUnknown*, BOOL, WDF_IO_QUEUE_DISPATCH_TYPE, BOOL, BOOL,
                               IWDFIoQueue** ppIoQueue) override {
        clearOut(ppIoQueue);
        return Base::notImplemented("IWDFDevice::CreateIoQueue");
    }
    STDMETHODIMP CreateDeviceInterface(LPCGUID, PCWSTR) override {
        return Base::notImplemented("IWDFDevice::CreateDeviceInterface");
    }
    STDMETHODIMP AssignDeviceInterfaceState(LPCGUID, PCWSTR, BOOL) override {
        return Base::notImplemented("IWDFDevice::AssignDeviceInterfaceState");
    }
    STDMETHODIMP RetrieveDeviceName(PWSTR, DWORD*) override {
        return Base::notImplemented("IWDFDevice::RetrieveDeviceName");
    }
    STDMETHODIMP PostEvent(REFGUID, WDF_EVENT_TYPE, BYTE*, DWORD) override {
        return Base::notImplemented("IWDFDevice::PostEvent");
    }
    STDMETHODIMP ConfigureRequestDispatching(IWDFIoQueue*, WDF_REQUEST_TYPE, BOOL) override {
        return Base::notImplemented("IWDFDevice::ConfigureRequestDispatching");
    }
    STDMETHODIMP_(void) SetPnpState(WDF_PNP_STATE, WDF_TRI_STATE) override {
        unexpectedCall("IWDFDevice::SetPnpState");
    }
    STDMETHODIMP_(WDF_TRI_STATE) GetPnpState(WDF_PNP_STATE) override {
        unexpectedCall("IWDFDevice::GetPnpState");
        return WdfUseDefault;
    }
    STDMETHODIMP_(void) CommitPnpState() override { unexpectedCall("IWDFDevice::CommitPnpState"); }
    STDMETHODIMP CreateRequest(IUnknown*, IWDFObject*, IWDFIoRequest** ppRequest) override {
        clearOut(ppRequest);
        return Base::notImplemented("IWDFDevice::CreateRequest");
    }
    STDMETHODIMP CreateSymbolicLink(PCWSTR) override {
        return Base::notImplemented("IWDFDevice::CreateSymbolicLink");
    }
};

using UnexpectedDevice = UnexpectedDeviceOf<IWDFDevice>;

class UnexpectedDevice2 : public UnexpectedDeviceOf<IWDFDevice2> {
public:
    STDMETHODIMP AssignS0IdleSettings(WDF_POWER_POLICY_S0_IDLE_CAPABILITIES, DEVICE_POWER_STATE,
                                      ULONG, WDF_POWER_POLICY_S0_IDLE_USER_CONTROL,
                                      WDF_TRI_STATE) override {
        return notImplemented("IWDFDevice2::AssignS0IdleSettings");
    }
    STDMETHODIMP StopIdle(BOOL) override { return notImplemented("IWDFDevice2::StopIdle"); }
    STDMETHODIMP_(void) ResumeIdle() override { unexpectedCall("IWDFDevice2::ResumeIdle"); }
    STDMETHODIMP CreateSymbolicLinkWithReferenceString(PCWSTR, PCWSTR) override {
        return notImplemented("IWDFDevice2::CreateSymbolicLinkWithReferenceString");
    }
    STDMETHODIMP RegisterRemoteInterfaceNotification(LPCGUID, BOOL) override {
        return notImplemented("IWDFDevice2::RegisterRemoteInterfaceNotification");
    }
    STDMETHODIMP CreateRemoteInterface(IWDFRemoteInterfaceInitialize*, IUnknown*,
                                       IWDFRemoteInterface** ppRemoteInterface) override {
        clearOut(ppRemoteInterface);
        return notImplemented("IWDFDevice2::CreateRemoteInterface");
    }
    STDMETHODIMP CreateRemoteTarget(IUnknown*, IWDFObject*,
                                    IWDFRemoteTarget** ppRemoteTarget) override {
        clearOut(ppRemoteTarget);
        return notImplemented("IWDFDevice2::CreateRemoteTarget");
    }
    STDMETHODIMP_(void) GetDeviceStackIoTypePreference(WDF_DEVICE_IO_TYPE* ReadWritePreference,
                                                       WDF_DEVICE_IO_TYPE* IoControlPreference) override {
        if (ReadWritePreference != nullptr) {
            *ReadWritePreference = WdfDeviceIoUndefined;
        }
        if (IoControlPreference != nullptr) {
            *IoControlPreference = WdfDeviceIoUndefined;
        }
        unexpectedCall("IWDFDevice2::GetDeviceStackIoTypePreference");
    }
    STDMETHODIMP AssignSxWakeSettings(DEVICE_POWER_STATE, WDF_POWER_POLICY_SX_WAKE_USER_CONTROL,
                                      WDF_TRI_STATE) override {
        return notImplemented("IWDFDevice2::AssignSxWakeSettings");
    }
    STDMETHODIMP_(POWER_ACTION) GetSystemPowerAction() override {
        unexpectedCall("IWDFDevice2::GetSystemPowerAction");
        return PowerActionNone;
    }
};

class UnexpectedQueue : public UnexpectedObject<IWDFIoQueue> {
public:
    STDMETHODIMP_(void) GetDevice(IWDFDevice** ppWdfDevice) override {
        clearOut(ppWdfDevice);
        unexpectedCall("IWDFIoQueue::GetDevice");
    }
    STDMETHODIMP ConfigureRequestDispatching(WDF_REQUEST_TYPE, BOOL) override {
        return notImplemented("IWDFIoQueue::ConfigureRequestDispatching");
    }
    STDMETHODIMP_(WDF_IO_QUEUE_STATE) GetState(ULONG* pulNumOfRequestsInQueue,
                                               ULONG* pulNumOfRequestsInDriver) override {
        if (pulNumOfRequestsInQueue != nullptr) {
            *pulNumOfRequestsInQueue = 0;
        }
        if (pulNumOfRequestsInDriver != nullptr) {
            *pulNumOfRequestsInDriver = 0;
        }
        unexpectedCall("IWDFIoQueue::GetState");
        return WDF_IO_QUEUE_STATE{};
    }
    STDMETHODIMP RetrieveNextRequest(IWDFIoRequest** ppRequest) override {
        clearOut(ppRequest);
        return notImplemented("IWDFIoQueue::RetrieveNextRequest");
    }
    STDMETHODIMP RetrieveNextRequestByFileObject(IWDFFile*, IWDFIoRequest** ppRequest) override {
        clearOut(ppRequest);
        return notImplemented("IWDFIoQueue::RetrieveNextRequestByFileObject");
    }
    STDMETHODIMP_(void) Start() override { unexpectedCall("IWDFIoQueue::Start"); }
    STDMETHODIMP_(void) Stop(IQueueCallbackStateChange*) override {
        unexpectedCall("IWDFIoQueue::Stop");
    }
    STDMETHODIMP_(void) StopSynchronously() override {
        unexpectedCall("IWDFIoQueue::StopSynchronously");
    }
    STDMETHODIMP_(void) Drain(IQueueCallbackStateChange*) override {
        unexpectedCall("IWDFIoQueue::Drain");
    }
    STDMETHODIMP_(void) DrainSynchronously() override {
        unexpectedCall("IWDFIoQueue::DrainSynchronously");
    }
    STDMETHODIMP_(void) Purge(IQueueCallbackStateChange*) override {
        unexpectedCall("IWDFIoQueue::Purge");
    }
    STDMETHODIMP_(void) PurgeSynchronously() override {
        unexpectedCall("IWDFIoQueue::PurgeSynchronously");
    }
};

class UnexpectedMemory : public UnexpectedObject<IWDFMemory> {
public:
    STDMETHODIMP CopyFromMemory(IWDFMemory*, PWDFMEMORY_OFFSET) override {
        return notImplemented("IWDFMemory::CopyFromMemory");
    }
    STDMETHODIMP CopyToBuffer(ULONG_PTR, void*, SIZE_T) override {
        return notImplemented("IWDFMemory::CopyToBuffer");
    }
    STDMETHODIMP CopyFromBuffer(ULONG_PTR, void*, SIZE_T) override {
        return notImplemented("IWDFMemory::CopyFromBuffer");
    }
    STDMETHODIMP_(SIZE_T) GetSize() override {
        unexpectedCall("IWDFMemory::GetSize");
        return 0;
    }
    STDMETHODIMP_(void*) GetDataBuffer(SIZE_T* BufferSize) override {
        if (BufferSize != nullptr) {
            *BufferSize = 0;
        }
        unexpectedCall("IWDFMemory::GetDataBuffer");
        return nullptr;
    }
    STDMETHODIMP_(void) SetBuffer(void*, SIZE_T) override {
        unexpectedCall("IWDFMemory::SetBuffer");
    }
};

class UnexpectedRequest : public UnexpectedObject<IWDFIoRequest> {
public:
    STDMETHODIMP_(void) CompleteWithInformation(HRESULT, SIZE_T) override {
        unexpectedCall("IWDFIoRequest::CompleteWithInformation");
    }
    STDMETHODIMP_(void) SetInformation(ULONG_PTR) override {
        unexpectedCall("IWDFIoRequest::SetInformation");
    }
    STDMETHODIMP_(void) Complete(HRESULT) override { unexpectedCall("IWDFIoRequest::Complete"); }
    STDMETHODIMP_(void) SetCompletionCallback(IRequestCallbackRequestCompletion*, void*) override {
        unexpectedCall("IWDFIoRequest::SetCompletionCallback");
    }
    STDMETHODIMP_(WDF_REQUEST_TYPE) GetType() override {
        unexpectedCall("IWDFIoRequest::GetType");
        return WdfRequestUndefined;
    }
    STDMETHODIMP_(void) GetCreateParameters(ULONG* pOptions, USHORT* pFileAttributes,
                                            USHORT* pShareAccess) override {
        zero(pOptions, pFileAttributes, pShareAccess);
        unexpectedCall("IWDFIoRequest::GetCreateParameters");
    }
    STDMETHODIMP_(void) GetReadParameters(SIZE_T* pSizeInBytes, LONGLONG* pullOffset,
                                          ULONG* pulKey) override {
        zero(pSizeInBytes, pullOffset, pulKey);
        unexpectedCall("IWDFIoRequest::GetReadParameters");
    }
    STDMETHODIMP_(void) GetWriteParameters(SIZE_T* pSizeInBytes, LONGLONG* pullOffset,
                                           ULONG* pulKey) override {
        zero(pSizeInBytes, pullOffset, pulKey);
        unexpectedCall("IWDFIoRequest::GetWriteParameters");
    }
    STDMETHODIMP_(void) GetDeviceIoControlParameters(ULONG* pControlCode, SIZE_T* pInBufferSize,
                                                     SIZE_T* pOutBufferSize) override {
        zero(pControlCode, pInBufferSize, pOutBufferSize);
        unexpectedCall("IWDFIoRequest::GetDeviceIoControlParameters");
    }
    STDMETHODIMP_(void) GetOutputMemory(IWDFMemory** ppWdfMemory) override {
        clearOut(ppWdfMemory);
        unexpectedCall("IWDFIoRequest::GetOutputMemory");
    }
    STDMETHODIMP_(void) GetInputMemory(IWDFMemory** ppWdfMemory) override {
        clearOut(ppWdfMemory);
        unexpectedCall("IWDFIoRequest::GetInputMemory");
    }
    STDMETHODIMP_(void) MarkCancelable(IRequestCallbackCancel*) override {
        unexpectedCall("IWDFIoRequest::MarkCancelable");
    }
    STDMETHODIMP UnmarkCancelable() override {
        return notImplemented("IWDFIoRequest::UnmarkCancelable");
    }
    STDMETHODIMP_(BOOL) CancelSentRequest() override {
        unexpectedCall("IWDFIoRequest::CancelSentRequest");
        return FALSE;
    }
    STDMETHODIMP ForwardToIoQueue(IWDFIoQueue*) override {
        return notImplemented("IWDFIoRequest::ForwardToIoQueue");
    }
    STDMETHODIMP Send(IWDFIoTarget*, ULONG, LONGLONG) override {
        return notImplemented("IWDFIoRequest::Send");
    }
    STDMETHODIMP_(void) GetFileObject(IWDFFile** ppFileObject) override {
        clearOut(ppFileObject);
        unexpectedCall("IWDFIoRequest::GetFileObject");
    }
    STDMETHODIMP_(void) FormatUsingCurrentType() override {
        unexpectedCall("IWDFIoRequest::FormatUsingCurrentType");
    }
    STDMETHODIMP_(ULONG) GetRequestorProcessId() override {
        unexpectedCall("IWDFIoRequest::GetRequestorProcessId");
        return 0;
    }
    STDMETHODIMP_(void) GetIoQueue(IWDFIoQueue** ppWdfIoQueue) override {
        clearOut(ppWdfIoQueue);
        unexpectedCall("IWDFIoRequest::GetIoQueue");
    }
    STDMETHODIMP Impersonate(SECURITY_IMPERSONATION_LEVEL, IImpersonateCallback*, void*) override {
        return notImplemented("IWDFIoRequest::Impersonate");
    }
    STDMETHODIMP_(BOOL) IsFrom32BitProcess() override {
        unexpectedCall("IWDFIoRequest::IsFrom32BitProcess");
        return FALSE;
    }
    STDMETHODIMP_(void) GetCompletionParams(IWDFRequestCompletionParams** ppCompletionParams) override {
        clearOut(ppCompletionParams);
        unexpectedCall("IWDFIoRequest::GetCompletionParams");
    }

private:
    template <typename... Out>
    static void zero(Out*... out) noexcept {
        ((out != nullptr ? void(*out = Out{}) : void()), ...);
    }
};

class UnexpectedFile : public UnexpectedObject<IWDFFile> {
public:
    STDMETHODIMP RetrieveFileName(PWSTR, DWORD*) override {
        return notImplemented("IWDFFile::RetrieveFileName");
    }
    STDMETHODIMP_(void) GetDevice(IWDFDevice** ppWdfDevice) override {
        clearOut(ppWdfDevice);
        unexpectedCall("IWDFFile::GetDevice");
    }
};

}  // namespace standin::framework

// Each answers to the identifier of the interface it stands for.
TORVEN_INTERFACE_ID(standin::framework::UnexpectedDriver, IID_IWDFDriver);
TORVEN_INTERFACE_ID(standin::framework::UnexpectedDeviceInitialize, IID_IWDFDeviceInitialize);
TORVEN_INTERFACE_ID(standin::framework::UnexpectedDevice, IID_IWDFDevice);
TORVEN_INTERFACE_ID(standin::framework::UnexpectedDevice2, IID_IWDFDevice2);
TORVEN_INTERFACE_ID(standin::framework::UnexpectedQueue, IID_IWDFIoQueue);
TORVEN_INTERFACE_ID(standin::framework::UnexpectedMemory, IID_IWDFMemory);
TORVEN_INTERFACE_ID(standin::framework::UnexpectedRequest, IID_IWDFIoRequest);
TORVEN_INTERFACE_ID(standin::framework::UnexpectedFile, IID_IWDFFile);
