// The driver's partner object for its one framework device: the sensor class
// extension, the three events and the event worker, the sensor, and the framework
// device itself.
//
// Framework callbacks (preparation, power, removal, cleanup) come one at a time;
// device I/O control requests come on the queue's threads at any moment, also during
// preparation and release, so the class extension is handed to them under a lock of
// its own.
#pragma once

#include "driver/ModuleLock.h"
#include "sensor/LocationSensor.h"

#include <platform/ComBase.h>
#include <platform/CriticalSection.h>
#include <platform/PortableDevice.h>
#include <platform/Sensors.h>
#include <platform/Umdf.h>

#include <string>

namespace torven {

class LocationDevice final
    : public ComObject<LocationDevice, IPnpCallbackHardware, IFileCallbackCleanup, IPnpCallback> {
public:
    // The three events are made here; one that cannot be made is left null, which
    // fails the next preparation.
    static HRESULT create(ComPtr<LocationDevice>& device) noexcept;

    HRESULT setInstanceId(const WCHAR* instanceId) noexcept;

    // IPnpCallbackHardware
    STDMETHODIMP OnPrepareHardware(IWDFDevice* pWdfDevice) override;
    STDMETHODIMP OnReleaseHardware(IWDFDevice* pWdfDevice) override;
    // IFileCallbackCleanup
    STDMETHODIMP_(void) OnCleanupFile(IWDFFile* pWdfFileObject) override;
    // IPnpCallback
    STDMETHODIMP OnD0Entry(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE previousState) override;
    STDMETHODIMP OnD0Exit(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE newState) override;
    STDMETHODIMP_(void) OnSurpriseRemoval(IWDFDevice* pWdfDevice) override;
    STDMETHODIMP OnQueryRemove(IWDFDevice* pWdfDevice) override;
    STDMETHODIMP OnQueryStop(IWDFDevice* pWdfDevice) override;

    // For the queue: hands an accepted request to the class extension, which
    // completes it; without one the request is completed here.
    void forwardIoControl(IWDFIoRequest* request) noexcept;

    // For the event worker.
    HANDLE workerEvent(int index) const noexcept;  // data ready, state changed, stop
    LocationSensor* workerSensor() const noexcept { return sensor.get(); }
    // events: the worker's collection of one refilled report.
    void postDataEvent(BSTR sensorId, IPortableDeviceValuesCollection* events) noexcept;
    void postStateChange(BSTR sensorId, SensorState state) noexcept;

private:
    friend ComObject<LocationDevice, IPnpCallbackHardware, IFileCallbackCleanup, IPnpCallback>;

    LocationDevice() noexcept;
    ~LocationDevice() override;

    // Ends the worker, then gives back the class extension and the sensor; the
    // framework device too when releaseFrameworkDevice is set. The events stay.
    void shutdown(bool releaseFrameworkDevice) noexcept;
    ComPtr<ISensorClassExtension> currentClassExtension() const noexcept;
    // Preparation after the queue: the sensor, the class extension and the worker.
    // A failure is traced and answered S_OK, leaving the device without a working
    // sensor; otherwise the class extension's Initialize answers.
    HRESULT bringUpSensor() noexcept;

    ModuleLock moduleLock;  // given back last

    ComPtr<IWDFDevice> frameworkDevice;
    std::wstring instanceId;
    ComPtr<ISensorClassExtension> classExtension;
    HANDLE dataReadyEvent = nullptr;
    HANDLE stateChangedEvent = nullptr;
    HANDLE stopEvent = nullptr;
    HANDLE workerThread = nullptr;
    // The one reference to the sensor besides the class extension's; the sentence
    // callback finds the sensor through LocationSensor::instance().
    ComPtr<LocationSensor> sensor;
    // Guards classExtension against the queue's threads.
    mutable CriticalSection extensionLock;
};

}  // namespace torven
