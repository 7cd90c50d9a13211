// The driver's one location sensor: the position library binding and the fix record,
// the property and data-field containers, the client and subscription counts, the
// names port discovery found, the state and the two events shared with the device.
//
// Hardware preparation creates it and keeps it in a process-wide pointer, through
// which the rest of the driver reaches it, the position library's sentence callback
// included.
//
// Threads: framework threads run the ISensorDriver operations, the position
// library's delivery thread runs the updates, the event worker fills reports, and the
// power and removal callbacks stream, a surprise removal while any of the others may
// run. objectLock, a recursive lock, guards the containers, the counts and the names,
// taken once per single read or write. streamingLock, taken before it, serialises the
// starts and stops of the position library and is held across them; objectLock is
// not. Stopping waits for the delivery thread, whose updates take objectLock but
// never streamingLock.
#pragma once

#include "driver/ModuleLock.h"
#include "nmea/FixRecord.h"
#include "nmea/HelperLibrary.h"
#include "nmea/NoValue.h"
#include "sensor/DataFieldCatalogue.h"

#include <platform/ComBase.h>
#include <platform/CriticalSection.h>
#include <platform/PortableDevice.h>
#include <platform/Sensors.h>
#include <platform/Umdf.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace torven {

// The sensor object identifier: the WPD object id, the sensor id of every post and
// the name of the persistent identity record.
inline constexpr const WCHAR* sensorObjectId = L"TorvenLocation";

class LocationSensor final : public ComObject<LocationSensor, ISensorDriver> {
public:
    // Makes the sensor and points the process-wide pointer at it; sensor holds the
    // first reference. The pointer is cleared first, so a failed creation
    // (E_OUTOFMEMORY) leaves none behind.
    static HRESULT create(ComPtr<LocationSensor>& sensor) noexcept;

    // The process-wide pointer; null while no sensor lives. It holds no reference:
    // the device object owns the sensor.
    static LocationSensor* instance() noexcept;

    // Empties the process-wide pointer if it points at sensor, and returns once no
    // delivery of the sentence callback still uses it. The device does so before it
    // gives back its reference, so that nothing finds a sensor that is being
    // destroyed. Never call it from inside a delivery.
    static void clearInstance(LocationSensor* sensor) noexcept;

    // The sensor for one delivery of the sentence callback, null when there is none.
    // While it lives the process-wide pointer is not cleared, so the sensor it found
    // stays alive, whichever sensor's binding started the library that delivers. Its
    // lock comes before objectLock.
    class Delivery {
    public:
        Delivery() noexcept {
            deliveryLock.enter();
            found = singleton.load(std::memory_order_acquire);
        }
        ~Delivery() { deliveryLock.leave(); }
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;

        LocationSensor* sensor() const noexcept { return found; }

    private:
        LocationSensor* found;
    };

    // ---- Initialisation ----

    // Loads the position library, keeps the device instance identifier in lower
    // case, makes and fills the containers and loads or creates the persistent
    // identifier through device's property store. Run once, before the class
    // extension can call the sensor.
    HRESULT initialize(const std::wstring& instanceId, IWDFDevice* device) noexcept;

    // ---- Streaming ----

    // The device's wake, sleep and removal. Each acts only while clients are
    // connected: resuming starts the position library unless it runs already (a
    // client may connect while the device sleeps), suspending and stopping stop it,
    // and leave a ready sensor initializing or without data respectively.
    void resumeStreaming() noexcept;
    void suspendStreaming() noexcept;
    void stopStreaming() noexcept;

    // The device's data-ready and state-changed events, handed over once its event
    // worker runs. Not owned: the device closes them.
    void setEvents(HANDLE dataReady, HANDLE stateChanged) noexcept;

    // ---- Properties and identity ----

    // E_UNEXPECTED, changing nothing, when the containers exist already.
    HRESULT createContainers() noexcept;
    HRESULT applyPropertyDefaults() noexcept;
    HRESULT loadPersistentId(IWDFDevice* device) noexcept;

    // ---- Reports and state ----

    // Stores the state and, with a subscriber, signals the state-changed event. The
    // caller has written the state property first.
    void setState(SensorState state) noexcept;
    SensorState state() const noexcept {
        return static_cast<SensorState>(currentState.load(std::memory_order_relaxed));
    }

    HRESULT setPropertyValue(REFPROPERTYKEY key, const PROPVARIANT* value) noexcept;
    HRESULT getPropertyValue(REFPROPERTYKEY key, PROPVARIANT* value) noexcept;

    // Every data field, in the store's order, into the event worker's value set.
    HRESULT fillDataReport(IPortableDeviceValues* values) noexcept;

    //! Hands out supportedProperties with a reference added, after looking for the
    //! serial port's name (while none is known) and the network adapter's path.
    HRESULT getSupportedPropertyKeys(IPortableDeviceKeyCollection** out) noexcept;

    // Appends every key of source to target. Takes no lock.
    static HRESULT copyKeys(IPortableDeviceKeyCollection* source,
                            IPortableDeviceKeyCollection* target) noexcept;

    // ---- Data fields ----

    HRESULT setDataFieldValue(REFPROPERTYKEY key, const PROPVARIANT* value) noexcept;

    // Each stores what its sentence carried and skips NoValue. Run on the position
    // library's delivery thread only.
    void updateFromGga(double latitude, double longitude, double altitude,
                       std::int32_t fixQuality, std::int32_t satellitesUsed, double utcTime,
                       double hdop, double geoidSeparation) noexcept;
    void updateFromVtg(double trueCourse, double speedKnots, double magneticCourse) noexcept;
    void updateFromRmc(double latitude, double longitude, double trueCourse, double speedKnots,
                       double utcTime) noexcept;
    void updateFromGll(double latitude, double longitude, double utcTime) noexcept;
    void updateFromGsa(double hdop, std::int32_t fixType, double pdop, double vdop,
                       std::vector<double> usedPrns) noexcept;
    // Also decides whether the sensor is ready and whether the fix is new.
    void updateFromPzxfi(double latitude, double longitude, double altitude, double utcTime,
                         double errorRadius) noexcept;

    // ---- Port discovery ----

    // S_OK with portName known; E_FAIL when no matching network adapter is
    // registered. Takes no lock: the caller serialises it.
    HRESULT ensurePortName() noexcept;
    // Takes the serial port's display name, once found, as the friendly name. Run
    // under objectLock.
    void refreshPortFriendlyName() noexcept;

    // The parsed fix state the sentence callback frames into.
    FixRecord& fix() noexcept { return fixRecord; }

    // What the tests and diagnostics look at, copied under objectLock.
    struct Snapshot {
        ULONG clientCount;
        ULONG subscriberCount;
        std::wstring portName;
        std::wstring portFriendlyName;
        std::wstring deviceInstanceId;
        SensorState currentState;
        double lastReportedLatitude;
        double lastReportedLongitude;
        double lastReportedErrorRadius;
        bool hasContainers;
    };
    // May throw std::bad_alloc for the copies.
    Snapshot snapshot();

    // ---- ISensorDriver ----

    STDMETHODIMP OnGetSupportedSensorObjects(
        IPortableDeviceValuesCollection** ppSensorObjectCollection) override;
    STDMETHODIMP OnGetSupportedProperties(
        LPWSTR pwszSensorID, IPortableDeviceKeyCollection** ppSupportedProperties) override;
    STDMETHODIMP OnGetSupportedDataFields(
        LPWSTR pwszSensorID, IPortableDeviceKeyCollection** ppSupportedDataFields) override;
    STDMETHODIMP OnGetSupportedEvents(LPWSTR pwszSensorID, GUID** ppSupportedEvents,
                                      ULONG* pulEventCount) override;
    STDMETHODIMP OnGetProperties(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                 IPortableDeviceKeyCollection* pProperties,
                                 IPortableDeviceValues** ppPropertyValues) override;
    STDMETHODIMP OnGetDataFields(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                 IPortableDeviceKeyCollection* pDataFields,
                                 IPortableDeviceValues** ppDataValues) override;
    STDMETHODIMP OnSetProperties(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                 IPortableDeviceValues* pPropertiesToSet,
                                 IPortableDeviceValues** ppResults) override;
    STDMETHODIMP OnClientConnect(IWDFFile* pClientFile, LPWSTR pwszSensorID) override;
    STDMETHODIMP OnClientDisconnect(IWDFFile* pClientFile, LPWSTR pwszSensorID) override;
    STDMETHODIMP OnClientSubscribeToEvents(IWDFFile* pClientFile, LPWSTR pwszSensorID) override;
    STDMETHODIMP OnClientUnsubscribeFromEvents(IWDFFile* pClientFile,
                                               LPWSTR pwszSensorID) override;
    STDMETHODIMP OnProcessWpdMessage(IUnknown* pUnkPortableDeviceValuesParams,
                                     IUnknown* pUnkPortableDeviceValuesResults) override;

private:
    friend ComObject<LocationSensor, ISensorDriver>;

    // The one sensor of the loaded driver. Read by the position library's delivery
    // thread, written by hardware preparation and by the sensor's own destruction.
    static std::atomic<LocationSensor*> singleton;
    // Held by each delivery while it uses the sensor it found, and while the pointer
    // is cleared. A sensor's own binding is stopped before it goes, but a delivery
    // may come from a library another sensor object started (an old one kept alive
    // by a request still running after its device was released). The library
    // delivers from one thread, so a plain lock costs the deliveries nothing they
    // would not wait for.
    static CriticalSection deliveryLock;

    LocationSensor();  // throws std::bad_alloc when a member cannot allocate
    ~LocationSensor() override;

    void releaseContainers() noexcept;
    ULONG connectedClients() noexcept;
    // Stops a stream that clients are connected to; false, changing nothing, without
    // clients.
    bool haltStreaming(SensorState fromReady) noexcept;
    HRESULT readDataField(REFPROPERTYKEY key, PROPVARIANT* value) noexcept;
    // OnGetProperties and OnGetDataFields: each requested key's value, or its error.
    HRESULT answerKeys(IPortableDeviceKeyCollection* keys, bool properties,
                       IPortableDeviceValues** out) noexcept;
    // OnGetSupportedSensorObjects: the one sensor with its properties.
    HRESULT listSensorObjects(IPortableDeviceValuesCollection** out) noexcept;
    // OnSetProperties: every entry refused.
    HRESULT refuseWrites(IPortableDeviceValues* toSet, IPortableDeviceValues** out) noexcept;
    // Writes the state property, then the state.
    void moveToState(SensorState next) noexcept;
    // The proprietary sentence's last step: readiness and the data-ready signal.
    void reportFix(double latitude, double longitude, double errorRadius) noexcept;

    // Given back last, once everything below is gone.
    ModuleLock moduleLock;

    // Fields in the order the sensor is described in.
    ULONG clientCount = 0;
    std::wstring portName;          // the network adapter's path; empty while streaming is off
    std::wstring portFriendlyName;  // the serial port's display name, once found
    HelperLibrary positionLibrary;
    FixRecord fixRecord;
    ComPtr<IPortableDeviceKeyCollection> supportedProperties;
    ComPtr<IPortableDeviceKeyCollection> supportedDataFields;
    ComPtr<IPortableDeviceValues> propertyValues;
    ComPtr<IPortableDeviceValues> dataFieldValues;  // the data-field store
    // Serialises starting and stopping the position library; taken before
    // objectLock, never on the delivery thread.
    CriticalSection streamingLock;
    CriticalSection objectLock;
    ULONG subscriberCount = 0;
    HANDLE dataReadyEvent = nullptr;     // not owned; null until the device hands it over
    HANDLE stateChangedEvent = nullptr;  // not owned; null until the device hands it over
    // Written under objectLock, read without it by the updates and the event worker.
    std::atomic<ULONG> currentState{SENSOR_STATE_NO_DATA};
    // The last fix clients were told of: written on the delivery thread only, under
    // objectLock, and compared there without it.
    double lastReportedLatitude = NoValue;
    double lastReportedLongitude = NoValue;
    double lastReportedErrorRadius = NoValue;
    std::wstring deviceInstanceId;  // lower case
    // The bytes of the PRN buffer last stored by a GSA, under objectLock, so that a
    // report lends them instead of copying the store's; not mirrored once anything
    // else has written the buffer.
    std::array<BYTE, maxStoredPrns * 4> storedPrnBytes{};
    ULONG storedPrnByteCount = 0;
    bool storedPrnsMirrored = false;
    // The scalars the updates last wrote, by the catalogue's order, under objectLock:
    // a value the store holds already is not written again. Forgotten when the
    // store is made and whenever anything else writes it.
    std::array<WrittenField, dataFieldCount> writtenFields{};
    ReadTimeOfDay lastTimeOfDay;  // under objectLock
};

}  // namespace torven
