// The sensor state, the locked accessors of the property store and the assembly of
// a data report.
#include "sensor/LocationSensor.h"

#include "driver/Tracing.h"

#include <platform/PropVariant.h>

namespace torven {

void LocationSensor::setState(SensorState next) noexcept {
    CriticalSectionLock lock(objectLock);
    currentState.store(static_cast<ULONG>(next), std::memory_order_relaxed);
    if (subscriberCount > 0 && stateChangedEvent != nullptr) {
        SetEvent(stateChangedEvent);
    }
}

// Two steps, each under the lock on its own: a reader of the property may see the
// new state a moment before currentState has it.
void LocationSensor::moveToState(SensorState next) noexcept {
    PropVariant value;
    PROPVARIANT* slot = value.put();
    slot->vt = VT_UI4;
    slot->ulVal = static_cast<ULONG>(next);
    setPropertyValue(SENSOR_PROPERTY_STATE, value.get());
    setState(next);
}

HRESULT LocationSensor::setPropertyValue(REFPROPERTYKEY key, const PROPVARIANT* value) noexcept {
    CriticalSectionLock lock(objectLock);
    if (value == nullptr || !propertyValues) {
        return E_UNEXPECTED;
    }
    return propertyValues->SetValue(key, value);
}

HRESULT LocationSensor::getPropertyValue(REFPROPERTYKEY key, PROPVARIANT* value) noexcept {
    CriticalSectionLock lock(objectLock);
    if (!propertyValues) {
        return E_UNEXPECTED;
    }
    return propertyValues->GetValue(key, value);
}

// Held under the lock throughout, so the report never shows half of a single store
// write, though it may show part of a sentence.
HRESULT LocationSensor::fillDataReport(IPortableDeviceValues* values) noexcept {
    CriticalSectionLock lock(objectLock);
    if (!dataFieldValues) {
        return E_UNEXPECTED;
    }
    if (values == nullptr) {
        return E_POINTER;
    }
    DWORD count = 0;
    HRESULT result = dataFieldValues->GetCount(&count);
    if (FAILED(result)) {
        return result;
    }
    for (DWORD index = 0; index < count; ++index) {
        PROPERTYKEY key{};
        result = dataFieldValues->GetAt(index, &key, nullptr);
        if (FAILED(result)) {
            continue;
        }
        // The PRN buffer is lent from the sensor's own copy of it: a copy of the
        // store's would be made and freed for every report.
        if (storedPrnsMirrored && IsEqualPropertyKey(key, SENSOR_DATA_TYPE_SATELLITES_USED_PRNS)) {
            PROPVARIANT lent{};
            lent.vt = VT_VECTOR | VT_UI1;
            lent.caub.cElems = storedPrnByteCount;
            lent.caub.pElems = storedPrnBytes.data();
            result = values->SetValue(key, &lent);
            continue;
        }
        PropVariant value;
        result = dataFieldValues->GetAt(index, nullptr, value.put());
        if (SUCCEEDED(result)) {
            result = values->SetValue(key, value.get());
        }
    }
    return result;
}

HRESULT LocationSensor::getSupportedPropertyKeys(IPortableDeviceKeyCollection** out) noexcept {
    CriticalSectionLock lock(objectLock);
    if (out == nullptr || !supportedProperties || !propertyValues) {
        return E_UNEXPECTED;
    }
    if (portFriendlyName.empty()) {
        refreshPortFriendlyName();
    }
    const HRESULT found = ensurePortName();
    if (FAILED(found)) {
        TRACE_ERROR(TraceUnit::Sensor, 66, static_cast<LONG>(found));
    }
    return supportedProperties.copyTo(out);
}

HRESULT LocationSensor::copyKeys(IPortableDeviceKeyCollection* source,
                                 IPortableDeviceKeyCollection* target) noexcept {
    if (source == nullptr || target == nullptr) {
        return E_POINTER;
    }
    DWORD count = 0;
    HRESULT result = source->GetCount(&count);
    if (FAILED(result)) {
        return result;
    }
    for (DWORD index = 0; index < count; ++index) {
        PROPERTYKEY key{};
        result = source->GetAt(index, &key);
        if (SUCCEEDED(result)) {
            result = target->Add(key);
        }
    }
    return result;
}

}  // namespace torven
