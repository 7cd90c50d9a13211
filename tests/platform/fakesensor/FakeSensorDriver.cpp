// A sensor driver module for the end-to-end test: a driver entry, a device callback
// object that is also its default queue's callback and hands the sensor messages to
// the class extension, and one sensor (FakeSensor) behind it. Every callback is
// recorded in the shared record (FakeSensorControl.h), where the test also asks for
// posts.
#include "FakeSensorControl.h"
#include "../FakeModuleEntry.h"

#include <platform/ComBase.h>
#include <platform/Loader.h>
#include <platform/PortableDevice.h>
#include <platform/Sensors.h>
#include <platform/Umdf.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using torven::ComPtr;

constexpr HRESULT notFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr HRESULT noData = HRESULT_FROM_WIN32(232);  // ERROR_NO_DATA
constexpr HRESULT alreadyThere = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);

// Joins the multithreaded apartment for as long as it lives, for the threads the
// framework does not bring in: those a post comes on.
class Apartment {
public:
    Apartment() noexcept : joined(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~Apartment() {
        if (SUCCEEDED(joined)) {
            CoUninitialize();
        }
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

private:
    const HRESULT joined;
};

void note(const char* operation, const void* file = nullptr, LPCWSTR sensorId = nullptr) {
    fakesensor::record(fakesensor::Call{operation, file, sensorId != nullptr ? sensorId : L"",
                                        std::this_thread::get_id()});
}

template <typename Interface>
HRESULT create(REFCLSID clsid, ComPtr<Interface>& made) {
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, torven::iidOf<Interface>(),
                            made.putVoid());
}

HRESULT setDouble(IPortableDeviceValues* values, REFPROPERTYKEY key, double value) {
    PROPVARIANT variant;
    PropVariantInit(&variant);
    variant.vt = VT_R8;
    variant.dblVal = value;
    return values->SetValue(key, &variant);
}

bool isOurs(LPCWSTR sensorId) {
    return sensorId != nullptr && std::wcscmp(sensorId, fakesensor::sensorId) == 0;
}

class FakeSensor final : public torven::ComObject<FakeSensor, ISensorDriver> {
public:
    void setReading(double latitude, double longitude) {
        std::lock_guard<std::mutex> hold(lock);
        reading = Reading{true, latitude, longitude};
    }

    STDMETHODIMP OnGetSupportedSensorObjects(IPortableDeviceValuesCollection** out) override {
        note("OnGetSupportedSensorObjects");
        fakesensor::passGate();
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        ComPtr<IPortableDeviceValues> sensor;
        HRESULT result = create(CLSID_PortableDeviceValues, sensor);
        if (SUCCEEDED(result)) {
            result = sensor->SetStringValue(WPD_OBJECT_ID, fakesensor::sensorId);
        }
        for (const PROPERTYKEY& key : properties) {
            if (SUCCEEDED(result)) {
                result = propertyInto(key, sensor.get());
            }
        }
        ComPtr<IPortableDeviceValuesCollection> sensors;
        if (SUCCEEDED(result)) {
            result = create(CLSID_PortableDeviceValuesCollection, sensors);
        }
        if (SUCCEEDED(result)) {
            result = sensors->Add(sensor.get());
        }
        if (SUCCEEDED(result)) {
            *out = sensors.detach();
        }
        return result;
    }

    STDMETHODIMP OnGetSupportedProperties(LPWSTR id, IPortableDeviceKeyCollection** out) override {
        note("OnGetSupportedProperties", nullptr, id);
        return keysOf(id, properties, out);
    }

    STDMETHODIMP OnGetSupportedDataFields(LPWSTR id, IPortableDeviceKeyCollection** out) override {
        note("OnGetSupportedDataFields", nullptr, id);
        return keysOf(id, dataFields, out);
    }

    STDMETHODIMP OnGetSupportedEvents(LPWSTR id, GUID** events, ULONG* count) override {
        note("OnGetSupportedEvents", nullptr, id);
        if (events == nullptr || count == nullptr) {
            return E_POINTER;
        }
        *events = nullptr;
        *count = 0;
        if (!isOurs(id)) {
            return notFound;
        }
        GUID* const list = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
        if (list == nullptr) {
            return E_OUTOFMEMORY;
        }
        list[0] = SENSOR_EVENT_DATA_UPDATED;
        list[1] = SENSOR_EVENT_STATE_CHANGED;
        *events = list;
        *count = 2;
        return S_OK;
    }

    STDMETHODIMP OnGetProperties(IWDFFile* file, LPWSTR id, IPortableDeviceKeyCollection* keys,
                                 IPortableDeviceValues** out) override {
        note("OnGetProperties", file, id);
        return answerEach(id, keys, out,
                          [this](REFPROPERTYKEY key, IPortableDeviceValues* values) {
                              return propertyInto(key, values);
                          });
    }

    STDMETHODIMP OnGetDataFields(IWDFFile* file, LPWSTR id, IPortableDeviceKeyCollection* keys,
                                 IPortableDeviceValues** out) override {
        note("OnGetDataFields", file, id);
        Reading latest;
        {
            std::lock_guard<std::mutex> hold(lock);
            latest = reading;
        }
        return answerEach(id, keys, out,
                          [&latest](REFPROPERTYKEY key, IPortableDeviceValues* values) {
                              const bool latitude = key == SENSOR_DATA_TYPE_LATITUDE_DEGREES;
                              if (!latitude && key != SENSOR_DATA_TYPE_LONGITUDE_DEGREES) {
                                  return values->SetErrorValue(key, notFound);
                              }
                              if (!latest.known) {
                                  return values->SetErrorValue(key, noData);
                              }
                              return setDouble(values, key,
                                               latitude ? latest.latitude : latest.longitude);
                          });
    }

    // Its properties are all read-only: every key written is refused, and the
    // answer says that not all went well.
    STDMETHODIMP OnSetProperties(IWDFFile* file, LPWSTR id, IPortableDeviceValues* toSet,
                                 IPortableDeviceValues** out) override {
        note("OnSetProperties", file, id);
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        if (!isOurs(id)) {
            return notFound;
        }
        if (toSet == nullptr) {
            return E_INVALIDARG;
        }
        ComPtr<IPortableDeviceValues> results;
        HRESULT result = create(CLSID_PortableDeviceValues, results);
        DWORD count = 0;
        if (SUCCEEDED(result)) {
            result = toSet->GetCount(&count);
        }
        for (DWORD i = 0; SUCCEEDED(result) && i < count; ++i) {
            PROPERTYKEY key{};
            result = toSet->GetAt(i, &key, nullptr);
            if (SUCCEEDED(result)) {
                result = results->SetErrorValue(key, E_ACCESSDENIED);
            }
        }
        if (FAILED(result)) {
            return result;
        }
        *out = results.detach();
        return S_FALSE;
    }

    STDMETHODIMP OnClientConnect(IWDFFile* file, LPWSTR id) override {
        note("OnClientConnect", file, id);
        return changeClients(file, id, [this, file] {
            return connected.insert(file).second ? S_OK : alreadyThere;
        });
    }

    STDMETHODIMP OnClientDisconnect(IWDFFile* file, LPWSTR id) override {
        note("OnClientDisconnect", file, id);
        return changeClients(
            file, id, [this, file] { return connected.erase(file) == 1 ? S_OK : E_UNEXPECTED; });
    }

    STDMETHODIMP OnClientSubscribeToEvents(IWDFFile* file, LPWSTR id) override {
        note("OnClientSubscribeToEvents", file, id);
        return changeClients(file, id, [this, file] {
            if (connected.count(file) == 0) {
                return E_UNEXPECTED;
            }
            return subscribed.insert(file).second ? S_OK : alreadyThere;
        });
    }

    STDMETHODIMP OnClientUnsubscribeFromEvents(IWDFFile* file, LPWSTR id) override {
        note("OnClientUnsubscribeFromEvents", file, id);
        return changeClients(
            file, id, [this, file] { return subscribed.erase(file) == 1 ? S_OK : E_UNEXPECTED; });
    }

    STDMETHODIMP OnProcessWpdMessage(IUnknown*, IUnknown*) override {
        note("OnProcessWpdMessage");
        return E_NOTIMPL;
    }

private:
    struct Reading {
        bool known = false;
        double latitude = 0;
        double longitude = 0;
    };

    static HRESULT propertyInto(REFPROPERTYKEY key, IPortableDeviceValues* values) {
        if (key == SENSOR_PROPERTY_TYPE) {
            return values->SetGuidValue(key, SENSOR_TYPE_LOCATION_GPS);
        }
        if (key == SENSOR_PROPERTY_FRIENDLY_NAME) {
            return values->SetStringValue(key, fakesensor::friendlyName);
        }
        return values->SetErrorValue(key, notFound);
    }

    template <typename Keys>
    static HRESULT keysOf(LPCWSTR id, const Keys& keys, IPortableDeviceKeyCollection** out) {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        if (!isOurs(id)) {
            return notFound;
        }
        ComPtr<IPortableDeviceKeyCollection> list;
        HRESULT result = create(CLSID_PortableDeviceKeyCollection, list);
        for (const PROPERTYKEY& key : keys) {
            if (SUCCEEDED(result)) {
                result = list->Add(key);
            }
        }
        if (SUCCEEDED(result)) {
            *out = list.detach();
        }
        return result;
    }

    // A value set answering each requested key with what answer puts in for it.
    template <typename Answer>
    static HRESULT answerEach(LPCWSTR id, IPortableDeviceKeyCollection* keys,
                              IPortableDeviceValues** out, Answer answer) {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        if (!isOurs(id)) {
            return notFound;
        }
        if (keys == nullptr) {
            return E_INVALIDARG;
        }
        ComPtr<IPortableDeviceValues> values;
        HRESULT result = create(CLSID_PortableDeviceValues, values);
        DWORD count = 0;
        if (SUCCEEDED(result)) {
            result = keys->GetCount(&count);
        }
        for (DWORD i = 0; SUCCEEDED(result) && i < count; ++i) {
            PROPERTYKEY key{};
            result = keys->GetAt(i, &key);
            if (SUCCEEDED(result)) {
                result = answer(key, values.get());
            }
        }
        if (SUCCEEDED(result)) {
            *out = values.detach();
        }
        return result;
    }

    template <typename Change>
    HRESULT changeClients(IWDFFile* file, LPCWSTR id, Change change) {
        if (!isOurs(id)) {
            return notFound;
        }
        if (file == nullptr) {
            return E_INVALIDARG;
        }
        std::lock_guard<std::mutex> hold(lock);
        const HRESULT result = change();
        fakesensor::setClients({static_cast<unsigned>(connected.size()),
                                static_cast<unsigned>(subscribed.size())});
        return result;
    }

    const PROPERTYKEY properties[2] = {SENSOR_PROPERTY_TYPE, SENSOR_PROPERTY_FRIENDLY_NAME};
    const PROPERTYKEY dataFields[2] = {SENSOR_DATA_TYPE_LATITUDE_DEGREES,
                                       SENSOR_DATA_TYPE_LONGITUDE_DEGREES};

    ModuleLock moduleLock;
    std::mutex lock;  // guards the reading and the two sets
    Reading reading;
    // Client files, as identities only.
    std::set<const void*> connected;
    std::set<const void*> subscribed;
};

// The class extension and sensor of the prepared device, for the posts. Cleared at
// hardware release, before the class extension is uninitialised.
struct Posting {
    std::mutex lock;
    ComPtr<ISensorClassExtension> extension;
    ComPtr<FakeSensor> sensor;
};
Posting posting;

bool postingTo(ComPtr<ISensorClassExtension>& extension, ComPtr<FakeSensor>& sensor) {
    std::lock_guard<std::mutex> hold(posting.lock);
    extension = posting.extension;
    sensor = posting.sensor;
    return bool(extension);
}

HRESULT postReading(double latitude, double longitude) {
    const Apartment apartment;
    ComPtr<ISensorClassExtension> extension;
    ComPtr<FakeSensor> sensor;
    if (!postingTo(extension, sensor)) {
        return fakesensor::notReady;
    }
    sensor->setReading(latitude, longitude);
    ComPtr<IPortableDeviceValues> event;
    HRESULT result = create(CLSID_PortableDeviceValues, event);
    if (SUCCEEDED(result)) {
        result = event->SetGuidValue(SENSOR_EVENT_PARAMETER_EVENT_ID, SENSOR_EVENT_DATA_UPDATED);
    }
    if (SUCCEEDED(result)) {
        result = setDouble(event.get(), SENSOR_DATA_TYPE_LATITUDE_DEGREES, latitude);
    }
    if (SUCCEEDED(result)) {
        result = setDouble(event.get(), SENSOR_DATA_TYPE_LONGITUDE_DEGREES, longitude);
    }
    if (SUCCEEDED(result)) {
        // Every event the platform forwards carries a time.
        PROPVARIANT time;
        PropVariantInit(&time);
        time.vt = VT_FILETIME;
        GetSystemTimeAsFileTime(&time.filetime);
        result = event->SetValue(SENSOR_DATA_TYPE_TIMESTAMP, &time);
    }
    ComPtr<IPortableDeviceValuesCollection> events;
    if (SUCCEEDED(result)) {
        result = create(CLSID_PortableDeviceValuesCollection, events);
    }
    if (SUCCEEDED(result)) {
        result = events->Add(event.get());
    }
    std::wstring id = fakesensor::sensorId;
    if (SUCCEEDED(result)) {
        result = extension->PostEvent(&id[0], events.get());
    }
    return result;
}

HRESULT postState(SensorState state) {
    const Apartment apartment;
    ComPtr<ISensorClassExtension> extension;
    ComPtr<FakeSensor> sensor;
    if (!postingTo(extension, sensor)) {
        return fakesensor::notReady;
    }
    std::wstring id = fakesensor::sensorId;
    return extension->PostStateChange(&id[0], state);
}

class FakeDevice final
    : public torven::ComObject<FakeDevice, IPnpCallbackHardware, IPnpCallback,
                               IFileCallbackCleanup, IQueueCallbackDeviceIoControl> {
public:
    STDMETHODIMP OnPrepareHardware(IWDFDevice* pWdfDevice) override {
        note("OnPrepareHardware");
        // The framework keeps the queue; a reference here would be one more cycle
        // through this object, the queue's callback.
        ComPtr<IWDFIoQueue> queue;
        HRESULT result = pWdfDevice->CreateIoQueue(identity(), TRUE, WdfIoQueueDispatchParallel,
                                                   FALSE, TRUE, queue.put());
        ComPtr<ISensorClassExtension> made;
        if (SUCCEEDED(result)) {
            result = create(CLSID_SensorClassExtension, made);
        }
        ComPtr<FakeSensor> sensor;
        if (SUCCEEDED(result)) {
            sensor = ComPtr<FakeSensor>(torven::newComObject<FakeSensor>());
            result = sensor ? S_OK : E_OUTOFMEMORY;
        }
        if (SUCCEEDED(result)) {
            result = made->Initialize(pWdfDevice, static_cast<ISensorDriver*>(sensor.get()));
        }
        if (FAILED(result)) {
            return result;
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            extension = made;
        }
        std::lock_guard<std::mutex> hold(posting.lock);
        posting.extension = made;
        posting.sensor = sensor;
        return S_OK;
    }

    // The class extension holds the framework device, which holds this object: the
    // cycle ends here.
    STDMETHODIMP OnReleaseHardware(IWDFDevice*) override {
        note("OnReleaseHardware");
        ComPtr<ISensorClassExtension> posted;
        ComPtr<FakeSensor> sensor;
        {
            std::lock_guard<std::mutex> hold(posting.lock);
            posting.extension.swap(posted);
            posting.sensor.swap(sensor);
        }
        ComPtr<ISensorClassExtension> released;
        {
            std::lock_guard<std::mutex> hold(lock);
            extension.swap(released);
        }
        return released ? released->Uninitialize() : S_OK;
    }

    STDMETHODIMP OnD0Entry(IWDFDevice*, WDF_POWER_DEVICE_STATE) override { return S_OK; }
    STDMETHODIMP OnD0Exit(IWDFDevice*, WDF_POWER_DEVICE_STATE) override { return S_OK; }
    STDMETHODIMP_(void) OnSurpriseRemoval(IWDFDevice*) override {}
    STDMETHODIMP OnQueryRemove(IWDFDevice*) override { return S_OK; }
    STDMETHODIMP OnQueryStop(IWDFDevice*) override { return S_OK; }

    STDMETHODIMP_(void) OnCleanupFile(IWDFFile* pWdfFileObject) override {
        note("OnCleanupFile", pWdfFileObject);
        const ComPtr<ISensorClassExtension> current = currentExtension();
        if (current) {
            current->CleanupFile(pWdfFileObject);
        }
    }

    STDMETHODIMP_(void) OnDeviceIoControl(IWDFIoQueue*, IWDFIoRequest* request, ULONG code,
                                          SIZE_T, SIZE_T) override {
        if (code == IOCTL_WPD_MESSAGE_READWRITE_ACCESS || code == IOCTL_WPD_MESSAGE_READ_ACCESS) {
            const ComPtr<ISensorClassExtension> current = currentExtension();
            if (!current) {
                request->CompleteWithInformation(fakesensor::notReady, 0);
                return;
            }
            // The class extension completes the request, whatever it answers here.
            current->ProcessIoControl(request);
            return;
        }
        ComPtr<IWDFFile> file;
        request->GetFileObject(file.put());
        char operation[40];
        std::snprintf(operation, sizeof operation, "refused control code 0x%X",
                      static_cast<unsigned>(code));
        note(operation, file.get());
        request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), 0);
    }

private:
    ComPtr<ISensorClassExtension> currentExtension() {
        std::lock_guard<std::mutex> hold(lock);
        return extension;
    }

    ModuleLock moduleLock;
    // Read by the queue's threads while the framework's callbacks set and clear it.
    std::mutex lock;
    ComPtr<ISensorClassExtension> extension;
};

class FakeDriverEntry final : public torven::ComObject<FakeDriverEntry, IDriverEntry> {
public:
    STDMETHODIMP OnInitialize(IWDFDriver*) override { return S_OK; }

    STDMETHODIMP OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init) override {
        // The class extension keeps its own order among the requests of the parallel
        // queue; the framework need not serialise them.
        init->SetLockingConstraint(None);
        ComPtr<FakeDevice> device(torven::newComObject<FakeDevice>());
        if (!device) {
            return E_OUTOFMEMORY;
        }
        ComPtr<IUnknown> callback;
        HRESULT result = device.queryTo(callback);
        ComPtr<IWDFDevice> created;
        if (SUCCEEDED(result)) {
            result = driver->CreateDevice(init, callback.get(), created.put());
        }
        return result;
    }

    STDMETHODIMP_(void) OnDeinitialize(IWDFDriver*) override {}

private:
    ModuleLock moduleLock;
};

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        fakesensor::registerPoster({&postReading, &postState});
    } else if (reason == DLL_PROCESS_DETACH) {
        fakesensor::withdrawPoster();
    }
    return TRUE;
}

HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    return getClassObject<FakeDriverEntry>(clsid, fakesensor::driverClass, riid, object);
}

HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return moduleLocks.load() == 0 ? S_OK : S_FALSE; }

}  // extern "C"
