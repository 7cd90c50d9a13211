// The ISensorDriver operations through which the class extension lists the sensor,
// reads its properties and data fields, refuses writes and counts subscriptions.
// Client connections, which start and stop the stream, are in Streaming.cpp.
//
// No operation checks the sensor identifier or the client file: there is one sensor
// and it keeps nothing per client. Every answer container is made for the call and
// handed to the caller only with a success code; on a failure the output stays null,
// so nothing made for it is left behind.
#include "sensor/LocationSensor.h"

#include "driver/Tracing.h"

#include <platform/PropVariant.h>

namespace torven {
namespace {

// What a requested key holds until its read succeeds.
constexpr HRESULT notSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
// What every key a client tries to write is answered with.
constexpr HRESULT notWritable = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// A container made for one answer; a failure to make it is traced here.
template <typename Interface>
HRESULT createAnswer(REFCLSID clsid, ComPtr<Interface>& answer) noexcept {
    const HRESULT result = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                                            iidOf<Interface>(), answer.putVoid());
    if (FAILED(result)) {
        TRACE_ERROR(TraceUnit::Sensor, 46, static_cast<LONG>(result));
    }
    return result;
}

// A key with no property id or no property set names no property.
bool isZeroKey(REFPROPERTYKEY key) noexcept {
    return key.pid == 0 || IsEqualGUID(key.fmtid, GUID_NULL);
}

template <typename Interface>
HRESULT handOut(HRESULT result, ComPtr<Interface>& answer, Interface** out) noexcept {
    if (SUCCEEDED(result)) {
        *out = answer.detach();
    }
    return result;
}

// The supported keys that fetch hands over, copied into a list made for the caller.
// The list is made first: when it cannot be, nothing is fetched.
template <typename Fetch>
HRESULT answerKeyList(Fetch fetch, IPortableDeviceKeyCollection** out) noexcept {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    ComPtr<IPortableDeviceKeyCollection> answer;
    HRESULT result = createAnswer(CLSID_PortableDeviceKeyCollection, answer);
    if (FAILED(result)) {
        return result;
    }
    ComPtr<IPortableDeviceKeyCollection> supported;
    result = fetch(supported);
    if (SUCCEEDED(result)) {
        result = LocationSensor::copyKeys(supported.get(), answer.get());
    }
    return handOut(result, answer, out);
}

// The two events, data updated first, in task memory that the class extension frees.
HRESULT listEvents(GUID** events, ULONG* count) noexcept {
    if (events != nullptr) {
        *events = nullptr;
    }
    if (count != nullptr) {
        *count = 0;
    }
    if (events == nullptr || count == nullptr) {
        return E_POINTER;
    }
    auto* list = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
    if (list == nullptr) {
        TRACE_ERROR(TraceUnit::Sensor, 48);
        return E_OUTOFMEMORY;
    }
    list[0] = SENSOR_EVENT_DATA_UPDATED;
    list[1] = SENSOR_EVENT_STATE_CHANGED;
    *events = list;
    *count = 2;
    return S_OK;
}

}  // namespace

HRESULT LocationSensor::readDataField(REFPROPERTYKEY key, PROPVARIANT* value) noexcept {
    CriticalSectionLock lock(objectLock);
    if (!dataFieldValues) {
        return E_UNEXPECTED;
    }
    return dataFieldValues->GetValue(key, value);
}

// One key at a time under objectLock: an answer covering several keys may show a
// fix that arrived between two of them.
HRESULT LocationSensor::answerKeys(IPortableDeviceKeyCollection* keys, bool properties,
                                   IPortableDeviceValues** out) noexcept {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (keys == nullptr || out == nullptr) {
        return E_INVALIDARG;
    }
    ComPtr<IPortableDeviceValues> answer;
    HRESULT result = createAnswer(CLSID_PortableDeviceValues, answer);
    if (FAILED(result)) {
        return result;
    }
    DWORD count = 0;
    result = keys->GetCount(&count);
    if (FAILED(result)) {
        return result;
    }
    bool anyFailed = false;
    HRESULT lastFetch = S_OK;
    for (DWORD index = 0; index < count; ++index) {
        PROPERTYKEY key{};
        lastFetch = keys->GetAt(index, &key);
        if (FAILED(lastFetch) || (properties && isZeroKey(key))) {
            continue;
        }
        answer->SetErrorValue(key, notSupported);
        PropVariant value;
        const HRESULT read =
            properties ? getPropertyValue(key, value.put()) : readDataField(key, value.put());
        if (SUCCEEDED(read)) {
            // A value that cannot be put in the answer leaves the key's error standing,
            // and the answer must then say that a key failed.
            if (FAILED(answer->SetValue(key, value.get()))) {
                anyFailed = true;
            }
            TRACE_INFO(TraceUnit::Sensor, 37, static_cast<LONG>(key.pid));
        } else {
            answer->SetErrorValue(key, read);
            anyFailed = true;
            if (!properties) {
                TRACE_INFO(TraceUnit::Sensor, 38, static_cast<LONG>(read));
            }
        }
    }
    result = anyFailed ? S_FALSE : lastFetch;
    return handOut(result, answer, out);
}

HRESULT LocationSensor::OnGetSupportedSensorObjects(IPortableDeviceValuesCollection** out) {
    const HRESULT result = listSensorObjects(out);
    TRACE_INFO(TraceUnit::Sensor, 30, static_cast<LONG>(result));
    return result;
}

HRESULT LocationSensor::listSensorObjects(IPortableDeviceValuesCollection** out) noexcept {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    ComPtr<IPortableDeviceValuesCollection> sensors;
    HRESULT result = createAnswer(CLSID_PortableDeviceValuesCollection, sensors);
    if (FAILED(result)) {
        return result;
    }
    BSTR id = SysAllocString(sensorObjectId);
    if (id == nullptr) {
        TRACE_ERROR(TraceUnit::Sensor, 47);
        return E_OUTOFMEMORY;
    }
    ComPtr<IPortableDeviceKeyCollection> keys;
    result = OnGetSupportedProperties(id, keys.put());
    SysFreeString(id);
    if (FAILED(result) || !keys) {
        return FAILED(result) ? result : E_UNEXPECTED;
    }
    ComPtr<IPortableDeviceValues> values;
    result = createAnswer(CLSID_PortableDeviceValues, values);
    if (FAILED(result)) {
        return result;
    }
    DWORD count = 0;
    result = keys->GetCount(&count);
    if (FAILED(result)) {
        return result;
    }
    // A key that cannot be read gets an error value, which is no failure here.
    HRESULT lastCall = S_OK;
    for (DWORD index = 0; index < count; ++index) {
        PROPERTYKEY key{};
        lastCall = keys->GetAt(index, &key);
        if (FAILED(lastCall) || isZeroKey(key)) {
            continue;
        }
        values->SetErrorValue(key, notSupported);
        PropVariant value;
        const HRESULT read = getPropertyValue(key, value.put());
        lastCall = SUCCEEDED(read) ? values->SetValue(key, value.get())
                                   : values->SetErrorValue(key, read);
    }
    result = SUCCEEDED(lastCall) ? sensors->Add(values.get()) : lastCall;
    return handOut(result, sensors, out);
}

HRESULT LocationSensor::OnGetSupportedProperties(LPWSTR, IPortableDeviceKeyCollection** out) {
    const HRESULT result = answerKeyList(
        [this](ComPtr<IPortableDeviceKeyCollection>& supported) {
            return getSupportedPropertyKeys(supported.put());
        },
        out);
    TRACE_INFO(TraceUnit::Sensor, 31, static_cast<LONG>(result));
    return result;
}

HRESULT LocationSensor::OnGetSupportedDataFields(LPWSTR, IPortableDeviceKeyCollection** out) {
    const HRESULT result = answerKeyList(
        [this](ComPtr<IPortableDeviceKeyCollection>& supported) {
            CriticalSectionLock lock(objectLock);
            supported = supportedDataFields;
            return supported ? S_OK : E_UNEXPECTED;
        },
        out);
    TRACE_INFO(TraceUnit::Sensor, 32, static_cast<LONG>(result));
    return result;
}

HRESULT LocationSensor::OnGetSupportedEvents(LPWSTR, GUID** events, ULONG* count) {
    const HRESULT result = listEvents(events, count);
    TRACE_INFO(TraceUnit::Sensor, 33, static_cast<LONG>(result));
    return result;
}

HRESULT LocationSensor::OnGetProperties(IWDFFile*, LPWSTR, IPortableDeviceKeyCollection* keys,
                                        IPortableDeviceValues** out) {
    const HRESULT result = answerKeys(keys, true, out);
    TRACE_INFO(TraceUnit::Sensor, 34, static_cast<LONG>(result));
    return result;
}

HRESULT LocationSensor::OnGetDataFields(IWDFFile*, LPWSTR, IPortableDeviceKeyCollection* keys,
                                        IPortableDeviceValues** out) {
    const HRESULT result = answerKeys(keys, false, out);
    TRACE_INFO(TraceUnit::Sensor, 35, static_cast<LONG>(result));
    return result;
}

// No property can be written by a client, not even a supported one.
HRESULT LocationSensor::OnSetProperties(IWDFFile*, LPWSTR, IPortableDeviceValues* toSet,
                                        IPortableDeviceValues** out) {
    const HRESULT result = refuseWrites(toSet, out);
    TRACE_INFO(TraceUnit::Sensor, 36, static_cast<LONG>(result));
    return result;
}

HRESULT LocationSensor::refuseWrites(IPortableDeviceValues* toSet,
                                     IPortableDeviceValues** out) noexcept {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (toSet == nullptr || out == nullptr) {
        return E_INVALIDARG;
    }
    ComPtr<IPortableDeviceValues> answer;
    HRESULT result = createAnswer(CLSID_PortableDeviceValues, answer);
    if (FAILED(result)) {
        return result;
    }
    DWORD count = 0;
    result = toSet->GetCount(&count);
    if (FAILED(result)) {
        return result;
    }
    bool answered = false;
    HRESULT lastFetch = S_OK;
    for (DWORD index = 0; index < count; ++index) {
        PROPERTYKEY key{};
        PropVariant value;
        lastFetch = toSet->GetAt(index, &key, value.put());
        if (SUCCEEDED(lastFetch)) {
            answer->SetErrorValue(key, notWritable);
            answered = true;
        }
    }
    result = answered ? S_FALSE : lastFetch;
    return handOut(result, answer, out);
}

HRESULT LocationSensor::OnClientSubscribeToEvents(IWDFFile*, LPWSTR) {
    CriticalSectionLock lock(objectLock);
    ++subscriberCount;
    return S_OK;
}

HRESULT LocationSensor::OnClientUnsubscribeFromEvents(IWDFFile*, LPWSTR) {
    CriticalSectionLock lock(objectLock);
    if (subscriberCount == 0) {
        TRACE_ERROR(TraceUnit::Sensor, 45);
        return E_UNEXPECTED;
    }
    --subscriberCount;
    return S_OK;
}

HRESULT LocationSensor::OnProcessWpdMessage(IUnknown*, IUnknown*) { return S_OK; }

}  // namespace torven
