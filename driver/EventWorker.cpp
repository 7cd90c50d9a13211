#include "driver/EventWorker.h"

#include "driver/DataReport.h"
#include "driver/LocationDevice.h"
#include "driver/Tracing.h"

#include <platform/Com.h>
#include <platform/PortableDevice.h>
#include <platform/PropVariant.h>
#include <platform/Sensors.h>

namespace torven {
namespace {

enum WaitIndex : DWORD { dataReady = 0, stateChanged = 1, stop = 2 };

// The post of one data-updated event: the report refilled with the event id and the
// whole data-field store, with a timestamp. Nothing is posted when any fails.
void postData(LocationDevice& device, LocationSensor* sensor, DataReport& report) {
    if (FAILED(report.refill(sensor))) {
        return;
    }
    device.postDataEvent(report.sensorId(), report.events());
    TRACE_INFO(TraceUnit::Device, 13);
}

// Only the three states the sensor uses are posted, each time it is signalled.
void postState(LocationDevice& device, LocationSensor* sensor, const DataReport& report) {
    if (sensor == nullptr) {
        return;
    }
    const SensorState state = sensor->state();
    if (state != SENSOR_STATE_READY && state != SENSOR_STATE_NO_DATA &&
        state != SENSOR_STATE_INITIALIZING) {
        return;
    }
    device.postStateChange(report.sensorId(), state);
    TRACE_INFO(TraceUnit::Device, 14);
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
        // One report, its collection and the sensor's identifier serve every event.
        DataReport report;
        if (FAILED(report.create())) {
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
                postData(*device, sensor, report);
            } else if (woken == WAIT_OBJECT_0 + stateChanged) {
                postState(*device, sensor, report);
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
