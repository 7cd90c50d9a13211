// What the event worker posts for each data-updated event: one value set in one
// event collection, and the sensor's identifier, made once for the worker's life and
// refilled for each event, so that a report in steady state allocates nothing here.
//
// The class extension clears what it is given, so nothing is taken for granted
// about the set after a post: each refill writes the event id unless the set still
// holds it, and every field of the store. The store never loses a field, so the
// only thing a refill could leave behind is a posting-time stamp; a set that carried
// one is emptied before the next refill.
#pragma once

#include "sensor/LocationSensor.h"

#include <platform/Com.h>
#include <platform/PortableDevice.h>

namespace torven {

class DataReport {
public:
    DataReport() noexcept = default;
    ~DataReport();
    DataReport(const DataReport&) = delete;
    DataReport& operator=(const DataReport&) = delete;

    // The set, the collection holding it and the identifier.
    HRESULT create() noexcept;

    // The set refilled from the sensor's store, with the event id and a timestamp
    // (the time of the post until a sentence has carried one). On failure the set is
    // emptied and nothing is to be posted.
    HRESULT refill(LocationSensor* sensor) noexcept;

    BSTR sensorId() const noexcept { return id_; }
    IPortableDeviceValuesCollection* events() const noexcept { return events_.get(); }
    IPortableDeviceValues* values() const noexcept { return values_.get(); }

private:
    ComPtr<IPortableDeviceValues> values_;
    ComPtr<IPortableDeviceValuesCollection> events_;
    BSTR id_ = nullptr;
    bool stampedAtPost_ = false;
};

}  // namespace torven
