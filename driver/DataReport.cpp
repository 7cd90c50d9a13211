#include "driver/DataReport.h"

#include <platform/PropVariant.h>
#include <platform/Sensors.h>

namespace torven {
namespace {

// The platform forwards no event without a timestamp. Until a sentence has carried a
// time, the report is stamped with the time it is posted; true in stamped then.
HRESULT ensureTimestamp(IPortableDeviceValues* values, bool& stamped) {
    stamped = false;
    PROPVARIANT held{};
    const HRESULT read = values->GetValue(SENSOR_DATA_TYPE_TIMESTAMP, &held);
    const bool timed = SUCCEEDED(read) && held.vt == VT_FILETIME;
    PropVariantClear(&held);
    if (timed) {
        return S_OK;
    }
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    PROPVARIANT stamp{};
    const HRESULT made = InitPropVariantFromFileTime(&now, &stamp);
    if (FAILED(made)) {
        return made;
    }
    const HRESULT written = values->SetValue(SENSOR_DATA_TYPE_TIMESTAMP, &stamp);
    stamped = SUCCEEDED(written);
    return written;
}

}  // namespace

DataReport::~DataReport() { SysFreeString(id_); }

HRESULT DataReport::create() noexcept {
    HRESULT result = CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                                      iidOf<IPortableDeviceValues>(), values_.putVoid());
    if (SUCCEEDED(result)) {
        result = CoCreateInstance(CLSID_PortableDeviceValuesCollection, nullptr,
                                  CLSCTX_INPROC_SERVER, iidOf<IPortableDeviceValuesCollection>(),
                                  events_.putVoid());
    }
    if (SUCCEEDED(result)) {
        result = events_->Add(values_.get());
    }
    if (SUCCEEDED(result)) {
        id_ = SysAllocString(sensorObjectId);
        result = id_ != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    return result;
}

HRESULT DataReport::refill(LocationSensor* sensor) noexcept {
    if (!values_) {
        return E_UNEXPECTED;
    }
    if (stampedAtPost_) {
        values_->Clear();
        stampedAtPost_ = false;
    }
    GUID held{};
    HRESULT result = S_OK;
    if (FAILED(values_->GetGuidValue(SENSOR_EVENT_PARAMETER_EVENT_ID, &held)) ||
        !IsEqualGUID(held, SENSOR_EVENT_DATA_UPDATED)) {
        result = values_->SetGuidValue(SENSOR_EVENT_PARAMETER_EVENT_ID, SENSOR_EVENT_DATA_UPDATED);
    }
    if (SUCCEEDED(result)) {
        result = sensor != nullptr ? sensor->fillDataReport(values_.get()) : E_UNEXPECTED;
    }
    if (SUCCEEDED(result)) {
        result = ensureTimestamp(values_.get(), stampedAtPost_);
    }
    if (FAILED(result)) {
        values_->Clear();
        stampedAtPost_ = false;
    }
    return result;
}

}  // namespace torven
