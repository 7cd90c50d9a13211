#include "driver/EventWorker.h"

#include "driver/LocationDevice.h"
#include "driver/Tracing.h"

#include <platform/Com.h>
#include <platform/PortableDevice.h>
#include <platform/PropVariant.h>
#include <platform/Sensors.h>

namespace torven {
namespace {

enum WaitIndex : DWORD { dataReady = 0, stateChanged = 1, stop = 2 };

// The platform forwards no event without a timestamp. Until a sentence has carried a
// time, the report is stamped with the time it is posted.
HRESULT ensureTimestamp(IPortableDeviceValues* values) {
    PropVariant held;
    if (SUCCEEDED(values->GetValue(SENSOR_DATA_TYPE_TIMESTAMP, held.put())) &&
        held.get()->vt == VT_FILETIME) {
        return S_OK;
    }
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    PropVariant stamp;
    const HRESULT made = InitPropVariantFromFileTime(&now, stamp.put());
    return SUCCEEDED(made) ? values->SetValue(SENSOR_DATA_TYPE_TIMESTAMP, stamp.get()) : made;
}

// The post of one data-updated event: the value set refilled with the event id and
// the whole data-field store, with a timestamp. Nothing is posted when any fails.
void postData(LocationDevice& device, LocationSensor* sensor, IPortableDeviceValues* values) {
    values->Clear();
    const HRESULT identified =
        values->SetGuidValue(SENSOR_EVENT_PARAMETER_EVENT_ID, SENSOR_EVENT_DATA_UPDATED);
    HRESULT filled = sensor != nullptr ? sensor->fillDataReport(values) : E_UNEXPECTED;
    if (SUCCEEDED(filled)) {
        filled = ensureTimestamp(values);
    }
    if (FAILED(identified) || FAILED(filled)) {
        return;
    }
    BSTR id = SysAllocString(sensorObjectId);
    if (id == nullptr) {
        // This one post is lost; the next signal posts the store as it is then.
        TRACE_ERROR(TraceUnit::Device, 49, static_cast<LONG>(E_OUTOFMEMORY));
        return;
    }
    device.postDataEvent(id, values);
    TRACE_INFO(TraceUnit::Device, 13);
    SysFreeString(id);
}

// Only the three states the sensor uses are posted, each time it is signalled.
void postState(LocationDevice& device, LocationSensor* sensor) {
    if (sensor == nullptr) {
        return;
    }
    const SensorState state = sensor->state();
    if (state != SENSOR_STATE_READY && state != SENSOR_STATE_NO_DATA &&
        state != SENSOR_STATE_INITIALIZING) {
        return;
    }
    BSTR id = SysAllocString(sensorObjectId);
    if (id == nullptr) {
        TRACE_ERROR(TraceUnit::Device, 49, static_cast<LONG>(E_OUTOFMEMORY));
        return;
    }
    device.postStateChange(id, state);
    TRACE_INFO(TraceUnit::Device, 14);
    SysFreeString(id);
}

}  // namespace

DWORD WINAPI eventWorkerMain(LPVOID parameter) {
    auto* device = static_cast<LocationDevice*>(parameter);
    if (device == nullptr) {
        TRACE_ERROR(TraceUnit::Device, 10);
        return 0;
    }
    if (FAILED(CoInitializeEx(nullptr, 0))) {
        TRACE_ERROR(TraceUnit::Device, 11);
        return 0;
    }
    {
        // One value set serves every data event.
        ComPtr<IPortableDeviceValues> values;
        if (FAILED(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                                    iidOf<IPortableDeviceValues>(), values.putVoid()))) {
            TRACE_ERROR(TraceUnit::Device, 12);
            CoUninitialize();
            return 0;
        }
        // The order is the priority: data before a state change before stopping.
        const HANDLE events[] = {device->workerEvent(dataReady), device->workerEvent(stateChanged),
                                 device->workerEvent(stop)};
        // The sensor outlives the worker: the device's teardown ends the worker first.
        LocationSensor* const sensor = device->workerSensor();
        for (;;) {
            const DWORD woken = WaitForMultipleObjectsEx(3, events, FALSE, INFINITE, TRUE);
            if (woken == WAIT_OBJECT_0 + dataReady) {
                postData(*device, sensor, values.get());
            } else if (woken == WAIT_OBJECT_0 + stateChanged) {
                postState(*device, sensor);
            } else if (woken == WAIT_OBJECT_0 + stop) {
                TRACE_INFO(TraceUnit::Device, 15);
                break;
            } else {
                TRACE_ERROR(TraceUnit::Device, 16);
                break;
            }
        }
    }
    CoUninitialize();
    return 0;
}

}  // namespace torven
