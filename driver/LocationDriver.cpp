#include "driver/LocationDriver.h"

#include "driver/LocationDevice.h"
#include "driver/Tracing.h"

namespace torven {
namespace {

constexpr DWORD instanceIdCharacters = 1024;

HRESULT createDevice(IWDFDriver* driver, IWDFDeviceInitialize* init) noexcept {
    if (driver == nullptr || init == nullptr) {
        TRACE_ERROR(TraceUnit::Device, 17);
        return E_UNEXPECTED;
    }
    ComPtr<LocationDevice> device;
    HRESULT result = LocationDevice::create(device);
    if (FAILED(result)) {
        TRACE_ERROR(TraceUnit::Device, 18, static_cast<LONG>(result));
        return result;
    }
    WCHAR instanceId[instanceIdCharacters] = {};
    DWORD size = instanceIdCharacters;
    result = init->RetrieveDeviceInstanceId(instanceId, &size);
    if (FAILED(result)) {
        TRACE_ERROR(TraceUnit::Device, 19, static_cast<LONG>(result));
        return result;  // the device object goes with its last reference
    }
    instanceId[instanceIdCharacters - 1] = L'\0';
    result = device->setInstanceId(instanceId);
    if (FAILED(result)) {
        TRACE_ERROR(TraceUnit::Device, 19, static_cast<LONG>(result));
        return result;
    }
    // The framework's one-argument device settings. Its device lock around the queue
    // and file callbacks (the one model it supports): the class extension answers a
    // client's requests one at a time. Not the power policy owner. Create, cleanup and
    // close are not forwarded down the stack: the class extension sees every client.
    init->SetLockingConstraint(WdfDeviceLevel);
    init->SetPowerPolicyOwnership(FALSE);
    init->AutoForwardCreateCleanupClose(WdfFalse);

    ComPtr<IUnknown> callbacks;
    result = device->QueryInterface(IID_IUnknown, callbacks.putVoid());
    if (FAILED(result)) {
        TRACE_ERROR(TraceUnit::Device, 21, static_cast<LONG>(result));
        return result;
    }
    // From here on the framework holds the only reference to the device object.
    ComPtr<IWDFDevice> frameworkDevice;
    result = driver->CreateDevice(init, callbacks.get(), frameworkDevice.put());
    TRACE_INFO(TraceUnit::Device, 20, static_cast<LONG>(result));
    return result;
}

}  // namespace

HRESULT LocationDriver::OnInitialize(IWDFDriver*) { return S_OK; }

HRESULT LocationDriver::OnDeviceAdd(IWDFDriver* pWdfDriver, IWDFDeviceInitialize* pWdfDeviceInit) {
    const HRESULT result = createDevice(pWdfDriver, pWdfDeviceInit);
    TRACE_INFO(TraceUnit::Driver, 10, static_cast<LONG>(result));
    return result;
}

void LocationDriver::OnDeinitialize(IWDFDriver*) {}

}  // namespace torven
