// The sensor's two names found by port discovery: the network adapter's path, which
// the position library is started with, and the serial port's display name, which
// becomes the friendly name.
#include "sensor/LocationSensor.h"
#include "sensor/PortDiscovery.h"

#include "driver/Tracing.h"

namespace torven {

// The path is looked up again whenever it is empty: streaming stops empty it, so
// that an adapter that came or went since is seen.
HRESULT LocationSensor::ensurePortName() noexcept {
    if (!portName.empty()) {
        return S_OK;
    }
    portName = networkInterfacePathFor(deviceInstanceId);
    if (portName.empty()) {
        TRACE_ERROR(TraceUnit::Sensor, 67);
        return E_FAIL;
    }
    return S_OK;
}

void LocationSensor::refreshPortFriendlyName() noexcept {
    if (!propertyValues) {
        TRACE_INFO(TraceUnit::Sensor, 61);
        return;
    }
    if (deviceInstanceId.empty()) {
        TRACE_ERROR(TraceUnit::Sensor, 62);
        return;
    }
    portFriendlyName = portFriendlyNameFor(deviceInstanceId);
    if (!portFriendlyName.empty()) {
        propertyValues->SetStringValue(SENSOR_PROPERTY_FRIENDLY_NAME, portFriendlyName.c_str());
    }
}

}  // namespace torven
