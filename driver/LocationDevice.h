// The driver's partner object for its one framework device: the sensor class
// extension, the three events and the event worker, the sensor, and the framework
// device itself.
//
// Preparation, power, release and cleanup callbacks come one at a time. Surprise
// removal, query-remove and query-stop do not: the framework does not synchronise
// them with the others, so they may come during any of them, also after release.
// Device I/O control requests come on the queue's threads at any moment, also during
// preparation and release. So the class extension and the sensor are each handed
// out under a lock of their own, the sensor as a counted reference that keeps it
// alive while a removal uses it, whatever a release does meanwhile.
//
// A granted query-remove or query-stop leaves the stream running: Windows may still
// cancel it, and the framework tells the driver of no cancel. The stream stops when
// the removal or stop itself comes, at the D0 exit to D3Final that follows.
#pragma once

#include "driver/ModuleLock.h"
#include "sensor/LocationSensor.h"

#include <platform/ComBase.h>
#include <platform/CriticalSection.h>
#include <platform/PortableDevice.h>
#include <platform/Sensors.h>
#include <platform/Umdf.h>

#include <atomic>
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
    // The worker runs only while the sensor is there: it is started after the sensor
    // and joined before the sensor goes.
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
    ComPtr<LocationSensor> currentSensor() const noexcept;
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
    // The device's reference to the sensor, beside the class extension's and those a
    // removal callback holds while it runs; the sentence callback finds the sensor
    // through LocationSensor::instance().
    ComPtr<LocationSensor> sensor;
    // Guards classExtension against the queue's threads.
    mutable CriticalSection extensionLock;
    // Guards sensor against the removal callbacks. A leaf: nothing is called while
    // it is held.
    mutable CriticalSection sensorLock;
    // A query-remove or query-stop was granted since the last preparation, so the
    // next D0 exit to D3Final is that removal or stop.
    std::atomic<bool> departureQueried{false};
};

}  // namespace torven
