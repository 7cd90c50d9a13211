#include "driver/LocationQueue.h"

#include "driver/LocationDevice.h"
#include "driver/Tracing.h"

#include <platform/Sensors.h>

#include <new>

namespace torven {
namespace {

constexpr HRESULT notSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

}  // namespace

LocationQueue::LocationQueue(LocationDevice* owner) noexcept : device(owner) {}

LocationQueue::~LocationQueue() = default;

HRESULT LocationQueue::create(IWDFDevice* frameworkDevice, LocationDevice* owner) noexcept {
    if (frameworkDevice == nullptr || owner == nullptr) {
        TRACE_ERROR(TraceUnit::Queue, 10);
        return E_INVALIDARG;
    }
    ComPtr<LocationQueue> queue(new (std::nothrow) LocationQueue(owner));
    if (!queue) {
        TRACE_ERROR(TraceUnit::Queue, 11, static_cast<LONG>(E_OUTOFMEMORY));
        return E_OUTOFMEMORY;
    }
    ComPtr<IUnknown> callbacks;
    HRESULT result = queue->QueryInterface(IID_IUnknown, callbacks.putVoid());
    if (FAILED(result)) {
        TRACE_ERROR(TraceUnit::Queue, 13, static_cast<LONG>(result));
        return result;
    }
    ComPtr<IWDFIoQueue> frameworkQueue;
    result = frameworkDevice->CreateIoQueue(callbacks.get(), TRUE, WdfIoQueueDispatchParallel,
                                            FALSE, TRUE, frameworkQueue.put());
    TRACE_INFO(TraceUnit::Queue, 12, static_cast<LONG>(result));
    return result;
}

// The buffer sizes are the class extension's to check.
void LocationQueue::OnDeviceIoControl(IWDFIoQueue*, IWDFIoRequest* pWdfRequest, ULONG ControlCode,
                                      SIZE_T, SIZE_T) {
    if (ControlCode == IOCTL_WPD_MESSAGE_READWRITE_ACCESS ||
        ControlCode == IOCTL_WPD_MESSAGE_READ_ACCESS) {
        TRACE_INFO(TraceUnit::Queue, 14);
        device->forwardIoControl(pWdfRequest);
        return;
    }
    if (pWdfRequest != nullptr) {
        pWdfRequest->CompleteWithInformation(notSupported, 0);
    }
    TRACE_ERROR(TraceUnit::Queue, 15);
}

}  // namespace torven
