// The framework device: instance identifier, property store, default queue and the
// system power action of the transition in progress.
#include "FrameworkObjects.h"

#include <memory>
#include <new>
#include <utility>

namespace standin::framework {

HRESULT Device::create(const DeviceConfig& config, IUnknown* callback,
                       torven::ComPtr<Device>& device) {
    device.reset();
    if (callback == nullptr) {
        return E_INVALIDARG;
    }
    torven::ComPtr<Device> made;
    try {
        made = torven::ComPtr<Device>(
            torven::newComObject<Device>(config, torven::ComPtr<IUnknown>(callback)));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (!made) {
        return E_OUTOFMEMORY;
    }
    device = std::move(made);
    return S_OK;
}

Device::Device(const DeviceConfig& deviceConfig, torven::ComPtr<IUnknown> callbackObject)
    : config(deviceConfig),
      callbackLock(std::make_shared<CallbackLock>(deviceConfig.lockingConstraint)),
      callback(std::move(callbackObject)) {
    // Each is optional: a driver object without one simply is not called for it.
    callback.queryTo(hardware);
    callback.queryTo(pnp);
    callback.queryTo(cleanup);
}

Device::~Device() { remove(); }

HRESULT Device::RetrieveDeviceInstanceId(LPWSTR Buffer, DWORD* pdwSizeInChars) {
    return copyInstanceId(config.instanceId, Buffer, pdwSizeInChars);
}

HRESULT Device::RetrieveDevicePropertyStore(LPCWSTR pcwszServiceName,
                                            WDF_PROPERTY_STORE_RETRIEVE_FLAGS Flags,
                                            IWDFNamedPropertyStore** ppPropStore,
                                            WDF_PROPERTY_STORE_DISPOSITION* pDisposition) {
    return openPropertyStore(config.propertyStoreFolder, config.propertyStoreFile,
                             config.instanceId, pcwszServiceName, Flags, ppPropStore,
                             pDisposition);
}

HRESULT Device::CreateIoQueue(IUnknown* pCallbackInterface, BOOL bDefaultQueue,
                              WDF_IO_QUEUE_DISPATCH_TYPE DispatchType, BOOL bPowerManaged,
                              BOOL bAllowZeroLengthRequests, IWDFIoQueue** ppIoQueue) {
    if (ppIoQueue == nullptr) {
        return E_POINTER;
    }
    *ppIoQueue = nullptr;
    if (pCallbackInterface == nullptr || DispatchType < WdfIoQueueDispatchSequential ||
        DispatchType >= WdfIoQueueDispatchMaximum) {
        return E_INVALIDARG;
    }
    // The stand-in has one queue, the default one, parallel and not power-managed;
    // rather than a queue that silently behaves otherwise, the others are refused.
    if (!bDefaultQueue || DispatchType != WdfIoQueueDispatchParallel || bPowerManaged) {
        return E_NOTIMPL;
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        if (removed) {
            return E_UNEXPECTED;
        }
        if (queue) {
            return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
        }
    }
    torven::ComPtr<Queue> made;
    const HRESULT created =
        Queue::create(this, callbackLock, torven::ComPtr<IUnknown>(pCallbackInterface),
                      config.queueThreads, bAllowZeroLengthRequests != FALSE, made);
    if (FAILED(created)) {
        return created;
    }
    HRESULT lost = S_OK;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!queue && !removed) {
            queue = made;
            return torven::ComPtr<IWDFIoQueue>(made).copyTo(ppIoQueue);
        }
        lost = removed ? E_UNEXPECTED : HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    // Another thread made the default queue, or removed the device, meanwhile.
    made->end();
    return lost;
}

void Device::GetDefaultIoQueue(IWDFIoQueue** ppWdfIoQueue) {
    if (ppWdfIoQueue == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock);
    *ppWdfIoQueue = nullptr;
    if (queue) {
        torven::ComPtr<IWDFIoQueue>(queue).copyTo(ppWdfIoQueue);
    }
}

POWER_ACTION Device::GetSystemPowerAction() {
    return static_cast<POWER_ACTION>(powerAction.load(std::memory_order_acquire));
}

torven::ComPtr<Queue> Device::defaultQueue() const {
    std::lock_guard<std::mutex> hold(lock);
    return queue;
}

void Device::setPowerAction(POWER_ACTION action) noexcept {
    powerAction.store(action, std::memory_order_release);
}

void Device::remove() {
    torven::ComPtr<Queue> ending;
    {
        std::lock_guard<std::mutex> hold(lock);
        removed = true;
        ending = std::move(queue);
    }
    // Outside the lock: the queue's threads may be asking this device for its queue.
    if (ending) {
        ending->end();
    }
    // The driver's object may well end here, and its teardown may call this device.
    hardware.reset();
    pnp.reset();
    cleanup.reset();
    callback.reset();
}

}  // namespace standin::framework
