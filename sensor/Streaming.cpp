// Starting and stopping the position stream: the first client connection and the
// last disconnection, and the device's wake, sleep and removal.
//
// streamingLock serialises every start and stop of the position library and every
// change of portName made for one. It is taken before objectLock and never on the
// delivery thread. objectLock is given back before the library is started or
// stopped: stopping waits for the delivery thread, and that thread's updates take
// objectLock for every store write.
#include "sensor/LocationSensor.h"
#include "sensor/SentenceCallback.h"

#include "driver/Tracing.h"

namespace torven {

HRESULT LocationSensor::OnClientConnect(IWDFFile*, LPWSTR) {
    CriticalSectionLock streaming(streamingLock);
    bool first = false;
    {
        CriticalSectionLock lock(objectLock);
        const HRESULT found = ensurePortName();
        if (FAILED(found)) {
            TRACE_ERROR(TraceUnit::Sensor, 40, static_cast<LONG>(found));
            return found;
        }
        first = ++clientCount == 1;
    }
    // portName stays as it is while streamingLock is held: only the holders of both
    // locks empty it.
    if (first && positionLibrary.start(portName.c_str(), onNmeaSentence) != 1) {
        TRACE_ERROR(TraceUnit::Sensor, 41);
    }
    return S_OK;
}

HRESULT LocationSensor::OnClientDisconnect(IWDFFile*, LPWSTR) {
    CriticalSectionLock streaming(streamingLock);
    bool last = false;
    {
        CriticalSectionLock lock(objectLock);
        if (clientCount == 0) {
            TRACE_ERROR(TraceUnit::Sensor, 42);
            return E_UNEXPECTED;
        }
        last = --clientCount == 0;
        if (last) {
            portName.clear();
        } else {
            TRACE_INFO(TraceUnit::Sensor, 44, static_cast<LONG>(clientCount));
        }
    }
    if (last && positionLibrary.stop() != 1) {
        TRACE_ERROR(TraceUnit::Sensor, 43);
    }
    return S_OK;
}

ULONG LocationSensor::connectedClients() noexcept {
    CriticalSectionLock lock(objectLock);
    return clientCount;
}

void LocationSensor::resumeStreaming() noexcept {
    CriticalSectionLock streaming(streamingLock);
    HRESULT found = S_OK;
    {
        CriticalSectionLock lock(objectLock);
        found = ensurePortName();
    }
    if (FAILED(found)) {
        TRACE_ERROR(TraceUnit::Sensor, 14);
        return;
    }
    if (connectedClients() == 0) {
        TRACE_INFO(TraceUnit::Sensor, 16);
        return;
    }
    // The queue takes requests while the device sleeps, so a client may have
    // started the stream since the sleep stopped it; only a stopped one is started.
    if (!positionLibrary.running() &&
        positionLibrary.start(portName.c_str(), onNmeaSentence) != 1) {
        TRACE_ERROR(TraceUnit::Sensor, 15);
    }
}

void LocationSensor::suspendStreaming() noexcept {
    if (!haltStreaming(SENSOR_STATE_INITIALIZING)) {
        TRACE_INFO(TraceUnit::Sensor, 17);
    }
}

void LocationSensor::stopStreaming() noexcept {
    if (!haltStreaming(SENSOR_STATE_NO_DATA)) {
        TRACE_INFO(TraceUnit::Sensor, 18);
    }
}

// Without clients nothing streams, and nothing changes.
bool LocationSensor::haltStreaming(SensorState fromReady) noexcept {
    CriticalSectionLock streaming(streamingLock);
    if (connectedClients() == 0) {
        return false;
    }
    {
        CriticalSectionLock lock(objectLock);
        portName.clear();  // found afresh at the next start
    }
    positionLibrary.stop();
    if (state() == SENSOR_STATE_READY) {
        moveToState(fromReady);
    }
    return true;
}

}  // namespace torven
