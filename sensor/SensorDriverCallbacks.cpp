// The ISensorDriver operations through which the class extension reaches the
// sensor. Not all served yet: those that are not answer E_NOTIMPL.
#include "sensor/LocationSensor.h"

namespace torven {

HRESULT LocationSensor::OnGetSupportedSensorObjects(IPortableDeviceValuesCollection**) {
    return E_NOTIMPL;
}
HRESULT LocationSensor::OnGetSupportedProperties(LPWSTR, IPortableDeviceKeyCollection**) {
    return E_NOTIMPL;
}
HRESULT LocationSensor::OnGetSupportedDataFields(LPWSTR, IPortableDeviceKeyCollection**) {
    return E_NOTIMPL;
}
HRESULT LocationSensor::OnGetSupportedEvents(LPWSTR, GUID**, ULONG*) { return E_NOTIMPL; }
HRESULT LocationSensor::OnGetProperties(IWDFFile*, LPWSTR, IPortableDeviceKeyCollection*,
                                        IPortableDeviceValues**) {
    return E_NOTIMPL;
}
HRESULT LocationSensor::OnGetDataFields(IWDFFile*, LPWSTR, IPortableDeviceKeyCollection*,
                                        IPortableDeviceValues**) {
    return E_NOTIMPL;
}
HRESULT LocationSensor::OnSetProperties(IWDFFile*, LPWSTR, IPortableDeviceValues*,
                                        IPortableDeviceValues**) {
    return E_NOTIMPL;
}
HRESULT LocationSensor::OnClientConnect(IWDFFile*, LPWSTR) { return E_NOTIMPL; }
HRESULT LocationSensor::OnClientDisconnect(IWDFFile*, LPWSTR) { return E_NOTIMPL; }
HRESULT LocationSensor::OnClientSubscribeToEvents(IWDFFile*, LPWSTR) {
    CriticalSectionLock lock(objectLock);
    ++subscriberCount;
    return S_OK;
}

HRESULT LocationSensor::OnClientUnsubscribeFromEvents(IWDFFile*, LPWSTR) {
    CriticalSectionLock lock(objectLock);
    if (subscriberCount == 0) {
        return E_UNEXPECTED;
    }
    --subscriberCount;
    return S_OK;
}
HRESULT LocationSensor::OnProcessWpdMessage(IUnknown*, IUnknown*) { return E_NOTIMPL; }

}  // namespace torven
