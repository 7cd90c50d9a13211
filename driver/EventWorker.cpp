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

// The device's events, by their place in its table.
enum DeviceEvent : int { dataReady = 0, stateChanged = 1, stop = 2 };

// The wait's order is its priority. A fix that makes the sensor ready signals the
// state before the data; when both are pending, the state goes first, so that a
// client sees the sensor ready before the report arrives: the platform's clients
// take no data from a sensor that is not ready, and would lose the first fix of
// every session and every fix that ends a loss. Data still goes before stopping.
enum WaitIndex : DWORD { waitStateChanged = 0, waitDataReady = 1, waitStop = 2 };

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
        const HANDLE events[] = {device->workerEvent(stateChanged), device->workerEvent(dataReady),
                                 device->workerEvent(stop)};
        // The sensor outlives the worker: the device's teardown ends the worker first.
        LocationSensor* const sensor = device->workerSensor();
        for (;;) {
            const DWORD woken = WaitForMultipleObjectsEx(3, events, FALSE, INFINITE, TRUE);
            if (woken == WAIT_OBJECT_0 + waitStateChanged) {
                postState(*device, sensor, report);
            } else if (woken == WAIT_OBJECT_0 + waitDataReady) {
                postData(*device, sensor, report);
            } else if (woken == WAIT_OBJECT_0 + waitStop) {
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
