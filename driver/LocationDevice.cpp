#include "driver/LocationDevice.h"

#include "driver/EventWorker.h"
#include "driver/LocationQueue.h"
#include "driver/Tracing.h"

#include <new>

namespace torven {
namespace {

// What an accepted request is completed with while no class extension can take it:
// before preparation, after a failed one, or after release.
constexpr HRESULT notReady = HRESULT_FROM_WIN32(ERROR_NOT_READY);

HANDLE newAutoResetEvent() noexcept { return CreateEventW(nullptr, FALSE, FALSE, nullptr); }

}  // namespace

HRESULT LocationDevice::create(ComPtr<LocationDevice>& device) noexcept {
    device = nullptr;
    LocationDevice* made = new (std::nothrow) LocationDevice();
    if (made == nullptr) {
        return E_OUTOFMEMORY;
    }
    device = ComPtr<LocationDevice>(made);
    return S_OK;
}

LocationDevice::LocationDevice() noexcept
    : dataReadyEvent(newAutoResetEvent()),
      stateChangedEvent(newAutoResetEvent()),
      stopEvent(newAutoResetEvent()) {}

LocationDevice::~LocationDevice() {
    shutdown(true);
    for (HANDLE event : {dataReadyEvent, stateChangedEvent, stopEvent}) {
        if (event != nullptr) {
            CloseHandle(event);
        }
    }
}

HRESULT LocationDevice::setInstanceId(const WCHAR* id) noexcept {
    try {
        instanceId = id;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

void LocationDevice::shutdown(bool releaseFrameworkDevice) noexcept {
    // The worker ends first, so it never posts through a class extension that is
    // gone. A worker that ended by itself (no apartment, no value set, a failed
    // wait) never takes the stop signal: it is cleared once the worker is joined,
    // or it would end the next preparation's worker as soon as it started.
    if (stopEvent != nullptr && workerThread != nullptr) {
        SetEvent(stopEvent);
        WaitForSingleObject(workerThread, INFINITE);
        CloseHandle(workerThread);
        workerThread = nullptr;
        ResetEvent(stopEvent);
    }
    ComPtr<ISensorClassExtension> extension;
    {
        CriticalSectionLock lock(extensionLock);
        extension = std::move(classExtension);
    }
    if (extension) {
        extension->Uninitialize();
        extension = nullptr;
    }
    ComPtr<LocationSensor> released;
    {
        CriticalSectionLock lock(sensorLock);
        released = std::move(sensor);
    }
    if (released) {
        // The process-wide pointer goes before the reference, so nothing can find
        // the sensor while it is being destroyed. A removal callback still using it
        // holds a reference of its own, and the sensor goes when that one does.
        LocationSensor::clearInstance(released.get());
        released = nullptr;
    }
    if (releaseFrameworkDevice) {
        frameworkDevice = nullptr;
    }
}

ComPtr<ISensorClassExtension> LocationDevice::currentClassExtension() const noexcept {
    CriticalSectionLock lock(extensionLock);
    return classExtension;
}

ComPtr<LocationSensor> LocationDevice::currentSensor() const noexcept {
    CriticalSectionLock lock(sensorLock);
    return sensor;
}

HANDLE LocationDevice::workerEvent(int index) const noexcept {
    switch (index) {
    case 0:
        return dataReadyEvent;
    case 1:
        return stateChangedEvent;
    default:
        return stopEvent;
    }
}

HRESULT LocationDevice::OnPrepareHardware(IWDFDevice* pWdfDevice) {
    TRACE_INFO(TraceUnit::Device, 23);
    if (pWdfDevice == nullptr || dataReadyEvent == nullptr || stateChangedEvent == nullptr ||
        stopEvent == nullptr || instanceId.empty()) {
        TRACE_ERROR(TraceUnit::Device, 24);
        return E_UNEXPECTED;
    }
    if (workerThread != nullptr) {
        // Prepared before without a release: start afresh.
        TRACE_INFO(TraceUnit::Device, 25);
        shutdown(true);
    }
    departureQueried.store(false);
    if (frameworkDevice.get() != pWdfDevice) {
        frameworkDevice = ComPtr<IWDFDevice>(pWdfDevice);
    }
    ComPtr<IWDFIoQueue> queue;
    frameworkDevice->GetDefaultIoQueue(queue.put());
    if (!queue) {
        const HRESULT made = LocationQueue::create(frameworkDevice.get(), this);
        if (FAILED(made)) {
            TRACE_ERROR(TraceUnit::Device, 26, static_cast<LONG>(made));
            shutdown(true);
            return made;
        }
    }
    return bringUpSensor();
}

HRESULT LocationDevice::bringUpSensor() noexcept {
    ComPtr<LocationSensor> made;
    HRESULT result = LocationSensor::create(made);
    if (FAILED(result) || !made) {
        TRACE_ERROR(TraceUnit::Device, 27, static_cast<LONG>(result));
        shutdown(false);
        return S_OK;
    }
    {
        CriticalSectionLock lock(sensorLock);
        sensor = made;
    }
    result = made->initialize(instanceId, frameworkDevice.get());
    if (FAILED(result)) {
        TRACE_ERROR(TraceUnit::Device, 28, static_cast<LONG>(result));
        shutdown(false);
        return S_OK;
    }
    ComPtr<ISensorClassExtension> extension;
    result = CoCreateInstance(CLSID_SensorClassExtension, nullptr, CLSCTX_INPROC_SERVER,
                              iidOf<ISensorClassExtension>(), extension.putVoid());
    if (FAILED(result)) {
        TRACE_ERROR(TraceUnit::Device, 29, static_cast<LONG>(result));
        shutdown(false);
        return S_OK;
    }
    {
        CriticalSectionLock lock(extensionLock);
        classExtension = extension;
    }
    ComPtr<IUnknown> sensorUnknown;
    result = made->QueryInterface(IID_IUnknown, sensorUnknown.putVoid());
    if (FAILED(result)) {
        TRACE_ERROR(TraceUnit::Device, 30, static_cast<LONG>(result));
        shutdown(false);
        return S_OK;
    }
    const HRESULT initialized = extension->Initialize(frameworkDevice.get(), sensorUnknown.get());
    if (FAILED(initialized)) {
        TRACE_ERROR(TraceUnit::Device, 31, static_cast<LONG>(initialized));
        shutdown(false);
        return S_OK;
    }
    workerThread = CreateThread(nullptr, 0, eventWorkerMain, this, 0, nullptr);
    if (workerThread == nullptr) {
        TRACE_ERROR(TraceUnit::Device, 32, static_cast<LONG>(HRESULT_FROM_WIN32(GetLastError())));
        shutdown(false);
        return S_OK;
    }
    // Only now may the sensor signal: the worker is there to hear it.
    made->setEvents(dataReadyEvent, stateChangedEvent);
    return initialized;
}

HRESULT LocationDevice::OnReleaseHardware(IWDFDevice*) {
    TRACE_INFO(TraceUnit::Device, 33);
    shutdown(true);
    return S_OK;
}

void LocationDevice::OnCleanupFile(IWDFFile* pWdfFileObject) {
    TRACE_INFO(TraceUnit::Device, 34);
    if (ComPtr<ISensorClassExtension> extension = currentClassExtension()) {
        extension->CleanupFile(pWdfFileObject);
    }
}

namespace {

// The system power action of the transition in progress; false, with the result
// traced under errorTrace, when the device cannot say.
bool systemPowerAction(IWDFDevice* device, USHORT errorTrace, HRESULT& result,
                       POWER_ACTION& action) noexcept {
    ComPtr<IWDFDevice2> device2;
    result = device != nullptr ? device->QueryInterface(iidOf<IWDFDevice2>(), device2.putVoid())
                               : E_POINTER;
    if (result != S_OK || !device2) {
        if (result == S_OK) {
            result = E_NOINTERFACE;
        }
        TRACE_ERROR(TraceUnit::Device, errorTrace, static_cast<LONG>(result));
        return false;
    }
    action = device2->GetSystemPowerAction();
    return true;
}

bool sleepOrHibernation(POWER_ACTION action) noexcept {
    return action == PowerActionSleep || action == PowerActionHibernate;
}

}  // namespace

HRESULT LocationDevice::OnD0Entry(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE) {
    TRACE_INFO(TraceUnit::Device, 35);
    HRESULT result = S_OK;
    POWER_ACTION action = PowerActionNone;
    if (!systemPowerAction(pWdfDevice, 37, result, action)) {
        return result;
    }
    // Waking from sleep or hibernation; the first entry after start has no action,
    // and the stream starts with the first client instead.
    if (sleepOrHibernation(action)) {
        if (const ComPtr<LocationSensor> current = currentSensor()) {
            current->resumeStreaming();
        }
        TRACE_INFO(TraceUnit::Device, 36);
    }
    return S_OK;
}

HRESULT LocationDevice::OnD0Exit(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE newState) {
    TRACE_INFO(TraceUnit::Device, 38);
    HRESULT result = S_OK;
    POWER_ACTION action = PowerActionNone;
    if (!systemPowerAction(pWdfDevice, 40, result, action)) {
        return result;
    }
    if (sleepOrHibernation(action)) {
        if (const ComPtr<LocationSensor> current = currentSensor()) {
            current->suspendStreaming();
        }
        TRACE_INFO(TraceUnit::Device, 39);
    } else if (newState == WdfPowerDeviceD3Final && departureQueried.exchange(false)) {
        // The removal or stop that a query announced: the device leaves for good.
        if (const ComPtr<LocationSensor> current = currentSensor()) {
            current->stopStreaming();
        }
    }
    return S_OK;
}

// Windows may cancel a query it was granted, and the framework calls nothing when it
// does ("WDM IRPs and KMDF Event Callback Functions" lists no callback for
// IRP_MN_CANCEL_REMOVE_DEVICE or IRP_MN_CANCEL_STOP_DEVICE, and IPnpCallback has no
// method for it). A stream stopped here would stay stopped for clients still
// connected, so the queries only note that the device may go, and the D0 exit of
// the removal or stop itself stops the stream.
HRESULT LocationDevice::OnQueryRemove(IWDFDevice*) {
    TRACE_INFO(TraceUnit::Device, 41);
    departureQueried.store(true);
    return S_OK;
}

HRESULT LocationDevice::OnQueryStop(IWDFDevice*) {
    TRACE_INFO(TraceUnit::Device, 42);
    departureQueried.store(true);
    return S_OK;
}

// May run during any other callback, also after release: the sensor it stops is
// the one it found, kept alive by its own reference.
void LocationDevice::OnSurpriseRemoval(IWDFDevice*) {
    TRACE_INFO(TraceUnit::Device, 43);
    if (const ComPtr<LocationSensor> current = currentSensor()) {
        current->stopStreaming();
    }
}

void LocationDevice::forwardIoControl(IWDFIoRequest* request) noexcept {
    ComPtr<ISensorClassExtension> extension = currentClassExtension();
    if (!extension) {
        TRACE_ERROR(TraceUnit::Device, 50);
        if (request != nullptr) {
            request->CompleteWithInformation(notReady, 0);
        }
        return;
    }
    const HRESULT result = extension->ProcessIoControl(request);
    TRACE_INFO(TraceUnit::Device, 22, static_cast<LONG>(result));
}

void LocationDevice::postDataEvent(BSTR sensorId,
                                   IPortableDeviceValuesCollection* events) noexcept {
    ComPtr<ISensorClassExtension> extension = currentClassExtension();
    if (events != nullptr && extension) {
        extension->PostEvent(sensorId, events);
        TRACE_INFO(TraceUnit::Device, 45);
    } else {
        TRACE_ERROR(TraceUnit::Device, 46);
    }
}

void LocationDevice::postStateChange(BSTR sensorId, SensorState state) noexcept {
    if (ComPtr<ISensorClassExtension> extension = currentClassExtension()) {
        extension->PostStateChange(sensorId, state);
        TRACE_INFO(TraceUnit::Device, 47);
    } else {
        TRACE_ERROR(TraceUnit::Device, 48);
    }
}

}  // namespace torven
