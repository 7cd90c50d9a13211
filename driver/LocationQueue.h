// The device's default I/O queue: sensor platform messages go to the class
// extension, every other request is refused. Dispatches in parallel and is not
// power-managed, so requests come on several threads at once and in any power state.
#pragma once

#include "driver/ModuleLock.h"

#include <platform/ComBase.h>
#include <platform/Umdf.h>

namespace torven {

class LocationDevice;

class LocationQueue final : public ComObject<LocationQueue, IQueueCallbackDeviceIoControl> {
public:
    // Makes the queue object and the framework's default queue over it; from then
    // on the framework holds the queue object.
    static HRESULT create(IWDFDevice* frameworkDevice, LocationDevice* device) noexcept;

    STDMETHODIMP_(void) OnDeviceIoControl(IWDFIoQueue* pWdfQueue, IWDFIoRequest* pWdfRequest,
                                          ULONG ControlCode, SIZE_T InputBufferSizeInBytes,
                                          SIZE_T OutputBufferSizeInBytes) override;

private:
    friend ComObject<LocationQueue, IQueueCallbackDeviceIoControl>;

    explicit LocationQueue(LocationDevice* owner) noexcept;
    ~LocationQueue() override;

    ModuleLock moduleLock;
    // Counted: the framework may dispatch to the queue until it is gone, and the
    // device must be there for each request.
    const ComPtr<LocationDevice> device;
};

}  // namespace torven
