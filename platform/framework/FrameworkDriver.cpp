// The framework's driver object and the device initialisation object of device add.
#include "FrameworkObjects.h"

#include <cwchar>

namespace standin::framework {

HRESULT copyInstanceId(const std::wstring& instanceId, LPWSTR buffer, DWORD* sizeInChars) {
    if (sizeInChars == nullptr) {
        return E_POINTER;
    }
    const DWORD needed = static_cast<DWORD>(instanceId.size() + 1);
    if (buffer == nullptr) {
        // A size query: the caller passes zero and learns what to allocate.
        if (*sizeInChars != 0) {
            return E_INVALIDARG;
        }
        *sizeInChars = needed;
        return S_OK;
    }
    if (*sizeInChars < needed) {
        *sizeInChars = needed;
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    wmemcpy(buffer, instanceId.c_str(), needed);
    *sizeInChars = needed;
    return S_OK;
}

DeviceInitialize::DeviceInitialize(std::wstring id) : instanceId(std::move(id)) {}

void DeviceInitialize::SetLockingConstraint(WDF_CALLBACK_CONSTRAINT LockType) {
    std::lock_guard<std::mutex> hold(lock);
    recorded.lockingConstraint = LockType;
}

void DeviceInitialize::SetPowerPolicyOwnership(BOOL fTrue) {
    std::lock_guard<std::mutex> hold(lock);
    recorded.powerPolicyOwner = fTrue;
}

void DeviceInitialize::AutoForwardCreateCleanupClose(WDF_TRI_STATE State) {
    std::lock_guard<std::mutex> hold(lock);
    recorded.autoForwardCreateCleanupClose = State;
}

HRESULT DeviceInitialize::RetrieveDeviceInstanceId(LPWSTR Buffer, DWORD* pdwSizeInChars) {
    return copyInstanceId(instanceId, Buffer, pdwSizeInChars);
}

DeviceSettings DeviceInitialize::settings() const {
    std::lock_guard<std::mutex> hold(lock);
    return recorded;
}

WDF_CALLBACK_CONSTRAINT DeviceInitialize::lockingConstraint() const {
    std::lock_guard<std::mutex> hold(lock);
    return recorded.lockingConstraint.value_or(WdfDeviceLevel);
}

HRESULT Driver::CreateDevice(IWDFDeviceInitialize* pDeviceInit, IUnknown* pCallbackInterface,
                             IWDFDevice** ppDevice) {
    if (ppDevice == nullptr) {
        return E_POINTER;
    }
    *ppDevice = nullptr;
    if (pDeviceInit == nullptr || pCallbackInterface == nullptr) {
        return E_INVALIDARG;
    }
    // The initialisation object is good for the device add it was handed to, and
    // makes one device.
    {
        std::lock_guard<std::mutex> hold(context->lock);
        if (pDeviceInit != context->addingWith) {
            return E_INVALIDARG;
        }
        if (context->device) {
            return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
        }
    }
    // The host made the initialisation object it handed to device add, so this is it.
    DeviceConfig config = context->config;
    config.lockingConstraint = static_cast<DeviceInitialize*>(pDeviceInit)->lockingConstraint();
    // Made outside the lock: making it asks the driver's object for its interfaces.
    torven::ComPtr<Device> device;
    const HRESULT created = Device::create(config, pCallbackInterface, device);
    if (FAILED(created)) {
        return created;
    }
    {
        std::lock_guard<std::mutex> hold(context->lock);
        if (!context->device && pDeviceInit == context->addingWith) {
            context->device = device;
            *ppDevice = device.detach();
            return S_OK;
        }
    }
    device->remove();
    return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
}

}  // namespace standin::framework
