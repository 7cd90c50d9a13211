// The stand-in of the platform's sensor API for one application: a client of one
// device, speaking to its sensor class extension through device I/O control
// requests on the client's own file.
//
// Each operation returns the request's completion status when the request failed,
// and otherwise the driver's answer (or the class extension's own answer, see
// SensorMessages.h). Outputs are the caller's own references; on a failure they
// are empty.
//
// A subscribe needs a connect first. A disconnect of a subscribed client withdraws
// its subscription first, and the class extension does both for a client whose
// file is cleaned up without it; events reach a client only while it is subscribed.
#pragma once

#include <platform/ComBase.h>
#include <platform/PortableDevice.h>
#include <platform/Sensors.h>
#include <platform/Umdf.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace standin {

namespace sensorwire {
enum class Command : ULONG;
struct EventSink;
}  // namespace sensorwire

struct SensorEvent {
    enum class Kind {
        dataUpdated,   // SENSOR_EVENT_DATA_UPDATED, with its values
        stateChanged,  // with the state
        other,         // any other event the driver posts, with its values
    };
    Kind kind = Kind::other;
    std::wstring sensorId;
    GUID eventId{};  // SENSOR_EVENT_DATA_UPDATED, SENSOR_EVENT_STATE_CHANGED or the other's
    // The event's value set, the event id among them: this client's own copy, which
    // it may keep. Null for a state change.
    torven::ComPtr<IPortableDeviceValues> values;
    SensorState state = SENSOR_STATE_NOT_AVAILABLE;  // stateChanged only
};

class TORVEN_PLATFORM_API_CXX SensorClient {
public:
    // Sends one device I/O control request on file and waits for its completion;
    // FrameworkHost::deviceIoControl has this shape, so a client of a hosted driver
    // binds it: [&host](auto... request) { return host.deviceIoControl(request...); }
    // The file must be the one the class extension's requests name (GetFileObject),
    // since events find their client by it.
    using Transport = std::function<HRESULT(IWDFFile* file, ULONG code, const void* in,
                                            size_t inSize, void* out, size_t outSize,
                                            size_t* information)>;
    // Runs on the thread that posted the event, one call at a time for a client, in
    // posting order. It may send requests of its own.
    using EventCallback = std::function<void(const SensorEvent&)>;

    //! Holds a reference to file.
    SensorClient(Transport transport, IWDFFile* file);
    // Takes the event callback away (as setEventCallback(nullptr)); it neither
    // disconnects nor unsubscribes, which closing the file does.
    ~SensorClient();

    SensorClient(const SensorClient&) = delete;
    SensorClient& operator=(const SensorClient&) = delete;

    HRESULT connect(const std::wstring& sensorId);
    HRESULT disconnect(const std::wstring& sensorId);
    HRESULT subscribe(const std::wstring& sensorId);
    HRESULT unsubscribe(const std::wstring& sensorId);

    HRESULT supportedSensors(torven::ComPtr<IPortableDeviceValuesCollection>& sensors);
    HRESULT supportedProperties(const std::wstring& sensorId,
                                torven::ComPtr<IPortableDeviceKeyCollection>& keys);
    HRESULT supportedDataFields(const std::wstring& sensorId,
                                torven::ComPtr<IPortableDeviceKeyCollection>& keys);
    HRESULT supportedEvents(const std::wstring& sensorId, std::vector<GUID>& events);
    HRESULT getProperties(const std::wstring& sensorId, IPortableDeviceKeyCollection* keys,
                          torven::ComPtr<IPortableDeviceValues>& values);
    HRESULT getDataFields(const std::wstring& sensorId, IPortableDeviceKeyCollection* keys,
                          torven::ComPtr<IPortableDeviceValues>& values);
    // results holds one entry per key written: its value, or its error value.
    HRESULT setProperties(const std::wstring& sensorId, IPortableDeviceValues* values,
                          torven::ComPtr<IPortableDeviceValues>& results);

    // Replaces the callback; null takes it away. When it returns, the callback it
    // replaced runs on no other thread and is called no more. Not to be called
    // from two threads at once for one client. E_OUTOFMEMORY leaves no callback.
    HRESULT setEventCallback(EventCallback callback);

private:
    struct Answer;
    HRESULT exchange(sensorwire::Command command, const std::wstring& sensorId,
                     IPortableDeviceKeyCollection* keys, IPortableDeviceValues* values,
                     Answer& answer);

    Transport transport;
    torven::ComPtr<IWDFFile> file;
    std::mutex sinkLock;  // guards the pointer only; never held while waiting
    std::shared_ptr<sensorwire::EventSink> sink;
};

}  // namespace standin
