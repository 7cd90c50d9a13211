// Fakes for the sensor class extension and client tests: a driver that records what
// the class extension asks of it, beside the framework fakes the sensor's own tests
// share.
#pragma once

#include "ClassExtensionFakes.h"

#include <platform/ComBase.h>
#include <platform/PortableDevice.h>
#include <platform/Sensors.h>
#include <platform/Umdf.h>
#include <standin/SensorClient.h>
#include <standin/SensorMessages.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sensortest {

enum class Operation {
    supportedSensors,
    supportedProperties,
    supportedDataFields,
    supportedEvents,
    getProperties,
    getDataFields,
    setProperties,
    connect,
    disconnect,
    subscribe,
    unsubscribe,
    wpdMessage,
};

inline const char* nameOf(Operation operation) {
    static const char* const names[] = {
        "supportedSensors", "supportedProperties", "supportedDataFields", "supportedEvents",
        "getProperties",    "getDataFields",       "setProperties",       "connect",
        "disconnect",       "subscribe",           "unsubscribe",         "wpdMessage",
    };
    return names[static_cast<int>(operation)];
}

struct Call {
    Operation operation;
    IWDFFile* file;  // null for the operations that take none
    std::wstring sensorId;
    IUnknown* input;  // the key collection or value set handed in
};

// Answers every operation with fresh containers and the result set for it (S_OK
// unless told), handing the containers out with a failure too, as a driver may;
// the class extension must give those back.
class FakeDriver final : public ComObject<FakeDriver, ISensorDriver> {
public:
    static ComPtr<FakeDriver> make() {
        return ComPtr<FakeDriver>(torven::newComObject<FakeDriver>());
    }

    void answer(Operation operation, HRESULT result) {
        std::lock_guard<std::mutex> hold(lock);
        results[operation] = result;
    }
    // Success without handing out the answer's container.
    void answerWithoutContainer(bool without) { withoutContainer = without; }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> hold(lock);
        return recorded;
    }
    std::vector<Operation> operations() const {
        std::vector<Operation> seen;
        for (const Call& call : calls()) {
            seen.push_back(call.operation);
        }
        return seen;
    }
    void forget() {
        std::lock_guard<std::mutex> hold(lock);
        recorded.clear();
    }

    STDMETHODIMP OnGetSupportedSensorObjects(IPortableDeviceValuesCollection** out) override {
        const HRESULT result = record(Operation::supportedSensors, nullptr, nullptr, nullptr);
        if (!withoutContainer) {
            ComPtr<IPortableDeviceValues> sensor = make<IPortableDeviceValues>(
                CLSID_PortableDeviceValues);
            sensor->SetStringValue(WPD_OBJECT_ID, L"TorvenLocation");
            ComPtr<IPortableDeviceValuesCollection> sensors =
                make<IPortableDeviceValuesCollection>(CLSID_PortableDeviceValuesCollection);
            sensors->Add(sensor.get());
            *out = sensors.detach();
        }
        return result;
    }
    STDMETHODIMP OnGetSupportedProperties(LPWSTR id, IPortableDeviceKeyCollection** out) override {
        return keysInto(record(Operation::supportedProperties, nullptr, id, nullptr),
                        {SENSOR_PROPERTY_TYPE, SENSOR_PROPERTY_STATE}, out);
    }
    STDMETHODIMP OnGetSupportedDataFields(LPWSTR id, IPortableDeviceKeyCollection** out) override {
        return keysInto(record(Operation::supportedDataFields, nullptr, id, nullptr),
                        {SENSOR_DATA_TYPE_LATITUDE_DEGREES, SENSOR_DATA_TYPE_LONGITUDE_DEGREES},
                        out);
    }
    STDMETHODIMP OnGetSupportedEvents(LPWSTR id, GUID** events, ULONG* count) override {
        const HRESULT result = record(Operation::supportedEvents, nullptr, id, nullptr);
        *events = nullptr;
        *count = 0;
        if (!withoutContainer) {
            *events = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
            (*events)[0] = SENSOR_EVENT_DATA_UPDATED;
            (*events)[1] = SENSOR_EVENT_STATE_CHANGED;
        }
        *count = 2;
        return result;
    }
    STDMETHODIMP OnGetProperties(IWDFFile* file, LPWSTR id, IPortableDeviceKeyCollection* keys,
                                 IPortableDeviceValues** out) override {
        return valuesFor(record(Operation::getProperties, file, id, keys), keys, out);
    }
    STDMETHODIMP OnGetDataFields(IWDFFile* file, LPWSTR id, IPortableDeviceKeyCollection* keys,
                                 IPortableDeviceValues** out) override {
        return valuesFor(record(Operation::getDataFields, file, id, keys), keys, out);
    }
    STDMETHODIMP OnSetProperties(IWDFFile* file, LPWSTR id, IPortableDeviceValues* values,
                                 IPortableDeviceValues** out) override {
        const HRESULT result = record(Operation::setProperties, file, id, values);
        if (!withoutContainer) {
            ComPtr<IPortableDeviceValues> answers = make<IPortableDeviceValues>(
                CLSID_PortableDeviceValues);
            DWORD count = 0;
            values->GetCount(&count);
            for (DWORD i = 0; i < count; ++i) {
                PROPERTYKEY key{};
                values->GetAt(i, &key, nullptr);
                answers->SetErrorValue(key, HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
            }
            *out = answers.detach();
        }
        return result;
    }
    STDMETHODIMP OnClientConnect(IWDFFile* file, LPWSTR id) override {
        return record(Operation::connect, file, id, nullptr);
    }
    STDMETHODIMP OnClientDisconnect(IWDFFile* file, LPWSTR id) override {
        return record(Operation::disconnect, file, id, nullptr);
    }
    STDMETHODIMP OnClientSubscribeToEvents(IWDFFile* file, LPWSTR id) override {
        return record(Operation::subscribe, file, id, nullptr);
    }
    STDMETHODIMP OnClientUnsubscribeFromEvents(IWDFFile* file, LPWSTR id) override {
        return record(Operation::unsubscribe, file, id, nullptr);
    }
    STDMETHODIMP OnProcessWpdMessage(IUnknown*, IUnknown*) override {
        return record(Operation::wpdMessage, nullptr, nullptr, nullptr);
    }

    // The value every requested key is answered with.
    static ULONG valueOf(const PROPERTYKEY& key) { return key.pid * 10; }

private:
    HRESULT record(Operation operation, IWDFFile* file, LPCWSTR id, IUnknown* input) {
        std::lock_guard<std::mutex> hold(lock);
        recorded.push_back(Call{operation, file, id != nullptr ? id : L"", input});
        const auto found = results.find(operation);
        return found != results.end() ? found->second : S_OK;
    }

    template <typename Interface>
    static ComPtr<Interface> make(REFCLSID clsid) {
        ComPtr<Interface> made;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                                   torven::iidOf<Interface>(), made.putVoid()),
                  S_OK);
        return made;
    }

    HRESULT keysInto(HRESULT result, std::initializer_list<PROPERTYKEY> keys,
                     IPortableDeviceKeyCollection** out) {
        if (!withoutContainer) {
            ComPtr<IPortableDeviceKeyCollection> list =
                make<IPortableDeviceKeyCollection>(CLSID_PortableDeviceKeyCollection);
            for (const PROPERTYKEY& key : keys) {
                list->Add(key);
            }
            *out = list.detach();
        }
        return result;
    }

    HRESULT valuesFor(HRESULT result, IPortableDeviceKeyCollection* keys,
                      IPortableDeviceValues** out) {
        if (!withoutContainer) {
            ComPtr<IPortableDeviceValues> values =
                make<IPortableDeviceValues>(CLSID_PortableDeviceValues);
            DWORD count = 0;
            if (keys != nullptr) {
                keys->GetCount(&count);
            }
            for (DWORD i = 0; i < count; ++i) {
                PROPERTYKEY key{};
                keys->GetAt(i, &key);
                values->SetUnsignedIntegerValue(key, valueOf(key));
            }
            *out = values.detach();
        }
        return result;
    }

    mutable std::mutex lock;
    std::map<Operation, HRESULT> results;
    std::vector<Call> recorded;
    std::atomic<bool> withoutContainer{false};
};

// A class extension, made as the driver makes it, bound to a fresh fake driver.
struct Bound {
    ComPtr<ISensorClassExtension> extension;
    ComPtr<FakeDriver> driver;
    ComPtr<IUnknown> device;

    static Bound make() {
        Bound bound;
        EXPECT_EQ(CoCreateInstance(CLSID_SensorClassExtension, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ISensorClassExtension, bound.extension.putVoid()),
                  S_OK);
        bound.driver = FakeDriver::make();
        bound.device = FakeDevice::make();
        if (bound.extension) {
            EXPECT_EQ(bound.extension->Initialize(
                          bound.device.get(), static_cast<ISensorDriver*>(bound.driver.get())),
                      S_OK);
        }
        return bound;
    }

    ~Bound() {
        if (extension) {
            extension->Uninitialize();
        }
    }
};

inline ComPtr<IPortableDeviceKeyCollection> keyList(std::initializer_list<PROPERTYKEY> keys) {
    ComPtr<IPortableDeviceKeyCollection> list;
    EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPortableDeviceKeyCollection, list.putVoid()),
              S_OK);
    for (const PROPERTYKEY& key : keys) {
        list->Add(key);
    }
    return list;
}

// A data-updated event set with a sequence number, and a collection holding it.
inline ComPtr<IPortableDeviceValuesCollection> eventsOf(
    std::initializer_list<std::pair<GUID, ULONG>> events) {
    ComPtr<IPortableDeviceValuesCollection> collection;
    EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceValuesCollection, nullptr,
                               CLSCTX_INPROC_SERVER, IID_IPortableDeviceValuesCollection,
                               collection.putVoid()),
              S_OK);
    for (const auto& [eventId, sequence] : events) {
        ComPtr<IPortableDeviceValues> set;
        EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IPortableDeviceValues, set.putVoid()),
                  S_OK);
        set->SetGuidValue(SENSOR_EVENT_PARAMETER_EVENT_ID, eventId);
        set->SetUnsignedIntegerValue(SENSOR_DATA_TYPE_FIX_QUALITY, sequence);
        // Every event carries the time of its data.
        PROPVARIANT time;
        PropVariantInit(&time);
        time.vt = VT_FILETIME;
        set->SetValue(SENSOR_DATA_TYPE_TIMESTAMP, &time);
        collection->Add(set.get());
    }
    return collection;
}

inline ULONG sequenceOf(const standin::SensorEvent& event) {
    ULONG sequence = 0;
    if (event.values) {
        event.values->GetUnsignedIntegerValue(SENSOR_DATA_TYPE_FIX_QUALITY, &sequence);
    }
    return sequence;
}

}  // namespace sensortest
