// The sensor's containers, its eleven properties with their initial values, and
// the persistent unique identifier kept in the device's property store.
#include "sensor/PropertyCatalogue.h"

#include "sensor/DataFieldCatalogue.h"
#include "sensor/LocationSensor.h"

#include "driver/Tracing.h"

#include <platform/PropVariant.h>

#include <cstring>
#include <cwchar>

namespace torven {

const PROPERTYKEY* const PropertyCatalogue[propertyCount] = {
    &SENSOR_PROPERTY_FRIENDLY_NAME,
    &SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY,
    &SENSOR_PROPERTY_MANUFACTURER,
    &SENSOR_PROPERTY_SERIAL_NUMBER,
    &SENSOR_PROPERTY_MIN_REPORT_INTERVAL,
    &SENSOR_PROPERTY_MODEL,
    &SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID,
    &SENSOR_PROPERTY_STATE,
    &SENSOR_PROPERTY_TYPE,
    &WPD_FUNCTIONAL_OBJECT_CATEGORY,
    &WPD_OBJECT_ID,
};

namespace {

template <typename Interface>
HRESULT createContainer(REFCLSID clsid, ComPtr<Interface>& container) noexcept {
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iidOf<Interface>(),
                            container.putVoid());
}

// What a missing value answers on Windows (the registry's "file not found") and in
// the stand-in alike.
constexpr HRESULT valueAbsent = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

}  // namespace

// The lock is held throughout; every single write below takes it again.
HRESULT LocationSensor::createContainers() noexcept {
    CriticalSectionLock lock(objectLock);
    if (supportedProperties || propertyValues || supportedDataFields || dataFieldValues) {
        return E_UNEXPECTED;
    }
    HRESULT result = createContainer(CLSID_PortableDeviceKeyCollection, supportedProperties);
    if (SUCCEEDED(result)) {
        result = createContainer(CLSID_PortableDeviceValues, propertyValues);
    }
    if (SUCCEEDED(result)) {
        result = createContainer(CLSID_PortableDeviceKeyCollection, supportedDataFields);
    }
    if (SUCCEEDED(result)) {
        result = createContainer(CLSID_PortableDeviceValues, dataFieldValues);
        writtenFields.fill(WrittenField{});
        storedPrnsMirrored = false;
    }
    if (FAILED(result)) {
        TRACE_ERROR(TraceUnit::Sensor, 20, static_cast<LONG>(result));
        releaseContainers();
        return result;
    }

    // Every supported key holds a value from here on, empty until one arrives.
    const PropVariant empty;
    for (const PROPERTYKEY* key : PropertyCatalogue) {
        result = setPropertyValue(*key, empty.get());
        if (SUCCEEDED(result)) {
            result = supportedProperties->Add(*key);
        }
        if (FAILED(result)) {
            break;
        }
    }
    for (std::size_t i = 0; SUCCEEDED(result) && i < dataFieldCount; ++i) {
        const PROPERTYKEY& key = *DataFieldCatalogue[i].key;
        result = setDataFieldValue(key, empty.get());
        if (SUCCEEDED(result)) {
            result = supportedDataFields->Add(key);
        }
    }
    if (SUCCEEDED(result)) {
        result = applyPropertyDefaults();
    }
    if (FAILED(result)) {
        TRACE_ERROR(TraceUnit::Sensor, 21, static_cast<LONG>(result));
        releaseContainers();
        return result;
    }
    TRACE_INFO(TraceUnit::Sensor, 22);
    return S_OK;
}

// A write that fails leaves that property empty; it is not reported.
HRESULT LocationSensor::applyPropertyDefaults() noexcept {
    CriticalSectionLock lock(objectLock);
    if (!propertyValues) {
        return E_UNEXPECTED;
    }
    IPortableDeviceValues* values = propertyValues.get();
    values->SetStringValue(SENSOR_PROPERTY_FRIENDLY_NAME, defaultFriendlyName);
    values->SetStringValue(SENSOR_PROPERTY_SERIAL_NUMBER, deviceInstanceId.c_str());
    values->SetStringValue(SENSOR_PROPERTY_MANUFACTURER, sensorManufacturer);
    values->SetStringValue(SENSOR_PROPERTY_MODEL, sensorModel);
    values->SetStringValue(WPD_OBJECT_ID, sensorObjectId);
    values->SetGuidValue(SENSOR_PROPERTY_TYPE, SENSOR_TYPE_LOCATION_GPS);
    values->SetGuidValue(WPD_FUNCTIONAL_OBJECT_CATEGORY, SENSOR_CATEGORY_LOCATION);
    // Property and mirror, and no signal: nobody can have subscribed yet.
    values->SetUnsignedIntegerValue(SENSOR_PROPERTY_STATE, SENSOR_STATE_NO_DATA);
    currentState.store(SENSOR_STATE_NO_DATA, std::memory_order_relaxed);
    values->SetUnsignedIntegerValue(SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY,
                                    LOCATION_DESIRED_ACCURACY_DEFAULT);
    values->SetUnsignedIntegerValue(SENSOR_PROPERTY_MIN_REPORT_INTERVAL,
                                    minimumReportIntervalMs);
    return S_OK;
}

namespace {

// The persistent identifier as the property reports it.
HRESULT publishPersistentId(LocationSensor& sensor, REFGUID id) noexcept {
    PropVariant value;
    const HRESULT made = InitPropVariantFromCLSID(id, value.put());
    if (FAILED(made)) {
        return made;
    }
    return sensor.setPropertyValue(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, value.get());
}

// A new random identifier, stored in registry form ("{8-4-4-4-12}", upper case)
// before it is reported, so that the next start reads the same one.
HRESULT createPersistentId(IWDFNamedPropertyStore* store, GUID& id) noexcept {
    HRESULT result = CoCreateGuid(&id);
    if (FAILED(result)) {
        return result;
    }
    LPOLESTR text = nullptr;
    result = StringFromCLSID(id, &text);
    if (FAILED(result)) {
        return result;
    }
    PropVariant value;
    PROPVARIANT* slot = value.put();
    const size_t bytes = (wcslen(text) + 1) * sizeof(WCHAR);
    slot->pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (slot->pwszVal == nullptr) {
        result = E_OUTOFMEMORY;
    } else {
        slot->vt = VT_LPWSTR;
        memcpy(slot->pwszVal, text, bytes);
        result = store->SetNamedValue(sensorObjectId, value.get());
    }
    CoTaskMemFree(text);
    return result;
}

}  // namespace

// Runs during hardware preparation, before anything else can reach the sensor.
HRESULT LocationSensor::loadPersistentId(IWDFDevice* device) noexcept {
    {
        CriticalSectionLock lock(objectLock);
        if (device == nullptr || !propertyValues) {
            return E_UNEXPECTED;
        }
    }
    ComPtr<IWDFNamedPropertyStore> store;
    HRESULT result = device->RetrieveDevicePropertyStore(nullptr, WdfPropertyStoreCreateIfMissing,
                                                         store.put(), nullptr);
    if (FAILED(result)) {
        return result;
    }
    GUID id{};
    PropVariant stored;
    result = store->GetNamedValue(sensorObjectId, stored.put());
    if (SUCCEEDED(result)) {
        // A damaged record is left for someone to mend, never replaced: the sensor
        // would otherwise come back as a different one.
        if (stored->vt != VT_LPWSTR || stored->pwszVal == nullptr) {
            return DISP_E_TYPEMISMATCH;
        }
        result = CLSIDFromString(stored->pwszVal, &id);
        if (FAILED(result)) {
            return result;
        }
    } else if (result == valueAbsent) {
        // The first start on this device, or the record was removed.
        result = createPersistentId(store.get(), id);
        if (FAILED(result)) {
            return result;
        }
    } else {
        // A store that cannot be read now may hold the identifier still.
        return result;
    }
    return publishPersistentId(*this, id);
}

}  // namespace torven
