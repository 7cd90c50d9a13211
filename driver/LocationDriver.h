// The driver entry object: made first through the class object, kept for the
// driver's life, and asked to add each device.
#pragma once

#include "driver/ModuleLock.h"

#include <platform/ComBase.h>
#include <platform/Umdf.h>

namespace torven {

class LocationDriver final : public ComObject<LocationDriver, IDriverEntry> {
public:
    LocationDriver() noexcept = default;

    STDMETHODIMP OnInitialize(IWDFDriver* pWdfDriver) override;
    // Makes the device's callback object and the framework device that hosts it;
    // the queue, the sensor and the worker come with hardware preparation.
    STDMETHODIMP OnDeviceAdd(IWDFDriver* pWdfDriver, IWDFDeviceInitialize* pWdfDeviceInit) override;
    STDMETHODIMP_(void) OnDeinitialize(IWDFDriver* pWdfDriver) override;

private:
    ModuleLock moduleLock;
};

}  // namespace torven
