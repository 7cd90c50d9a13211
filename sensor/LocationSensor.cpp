#include "sensor/LocationSensor.h"

#include "driver/Tracing.h"

#include <new>

namespace torven {

std::atomic<LocationSensor*> LocationSensor::singleton{nullptr};
CriticalSection LocationSensor::deliveryLock;

HRESULT LocationSensor::create(ComPtr<LocationSensor>& sensor) noexcept {
    sensor = nullptr;
    singleton.store(nullptr, std::memory_order_release);
    LocationSensor* made = nullptr;
    try {
        made = new (std::nothrow) LocationSensor();
    } catch (const std::bad_alloc&) {
        // A member's allocation: the object's memory is already given back.
    }
    if (made == nullptr) {
        return E_OUTOFMEMORY;
    }
    singleton.store(made, std::memory_order_release);
    sensor = ComPtr<LocationSensor>(made);
    return S_OK;
}

LocationSensor* LocationSensor::instance() noexcept {
    return singleton.load(std::memory_order_acquire);
}

void LocationSensor::clearInstance(LocationSensor* sensor) noexcept {
    CriticalSectionLock lock(deliveryLock);
    singleton.compare_exchange_strong(sensor, nullptr, std::memory_order_acq_rel);
}

LocationSensor::LocationSensor() = default;

LocationSensor::~LocationSensor() {
    // The library's thread calls into this object until its stop returns, so a
    // library still delivering is stopped before anything here goes away. No lock
    // is held: the stop waits for a callback that may be waiting for objectLock.
    if (positionLibrary.running() && positionLibrary.stop() != 1) {
        // Its thread may still run: the module stays loaded rather than having its
        // code unmapped under that thread.
        TRACE_ERROR(TraceUnit::Sensor, 19);
        positionLibrary.ownsModule = 0;
    }
    clearInstance(this);
    releaseContainers();
    positionLibrary.reset();
}

void LocationSensor::releaseContainers() noexcept {
    supportedProperties = nullptr;
    propertyValues = nullptr;
    supportedDataFields = nullptr;
    dataFieldValues = nullptr;
}

void LocationSensor::setEvents(HANDLE dataReady, HANDLE stateChanged) noexcept {
    CriticalSectionLock lock(objectLock);
    dataReadyEvent = dataReady;
    stateChangedEvent = stateChanged;
}

HRESULT LocationSensor::initialize(const std::wstring& instanceId, IWDFDevice* device) noexcept {
    if (instanceId.empty() || device == nullptr) {
        TRACE_ERROR(TraceUnit::Sensor, 10);
        return E_UNEXPECTED;
    }
    if (!positionLibrary.load()) {
        TRACE_ERROR(TraceUnit::Sensor, 11);
        return E_UNEXPECTED;
    }
    try {
        std::wstring lowered = instanceId;
        _wcslwr_s(lowered.data(), lowered.size() + 1);
        CriticalSectionLock lock(objectLock);
        deviceInstanceId = std::move(lowered);
    } catch (const std::bad_alloc&) {
        TRACE_ERROR(TraceUnit::Sensor, 12, static_cast<LONG>(E_OUTOFMEMORY));
        return E_OUTOFMEMORY;
    }
    const HRESULT created = createContainers();
    if (FAILED(created)) {
        TRACE_ERROR(TraceUnit::Sensor, 12, static_cast<LONG>(created));
        return created;
    }
    const HRESULT loaded = loadPersistentId(device);
    if (FAILED(loaded)) {
        TRACE_ERROR(TraceUnit::Sensor, 13, static_cast<LONG>(loaded));
        CriticalSectionLock lock(objectLock);
        releaseContainers();
        return loaded;
    }
    return S_OK;
}

LocationSensor::Snapshot LocationSensor::snapshot() {
    CriticalSectionLock lock(objectLock);
    return Snapshot{clientCount,
                    subscriberCount,
                    portName,
                    portFriendlyName,
                    deviceInstanceId,
                    state(),
                    lastReportedLatitude,
                    lastReportedLongitude,
                    lastReportedErrorRadius,
                    supportedProperties != nullptr};
}

}  // namespace torven
