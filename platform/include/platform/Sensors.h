// The sensor platform as a location sensor driver sees it: the published data field,
// property and event keys, the sensor state, the two device I/O control codes the
// class extension takes, and the interfaces between driver and class extension.
//
// On Windows the keys, GUIDs and enumerations come from the SDK as mingw-w64 ships
// it; what it lacks is defined below under the published names. Elsewhere every name
// is declared here and the stand-in library holds the values.
#pragma once

#include <platform/Com.h>
#include <platform/PortableDevice.h>

#ifdef _WIN32

#include <sensors.h>
#include <sensorsapi.h>

// Portable-device keys (from the SDK's PortableDevice.h, which mingw-w64 lacks);
// selectany storage as INITGUID would give it, so every unit may define them.
EXTERN_C const PROPERTYKEY DECLSPEC_SELECTANY WPD_FUNCTIONAL_OBJECT_CATEGORY = {
    {0x8f052d93, 0xabca, 0x4fc5, {0xa5, 0xac, 0xb0, 0x1d, 0xf4, 0xdb, 0xe5, 0x98}}, 2};
EXTERN_C const PROPERTYKEY DECLSPEC_SELECTANY WPD_OBJECT_ID = {
    {0xef6b490d, 0x5cd8, 0x437a, {0xaf, 0xfc, 0xda, 0x8b, 0x60, 0xee, 0x4a, 0x3c}}, 2};

// The WPD message codes, from the same header: FILE_DEVICE_WPD, function 0x42,
// METHOD_BUFFERED, with read and write access or read access alone.
#ifndef IOCTL_WPD_MESSAGE_READWRITE_ACCESS
#define IOCTL_WPD_MESSAGE_READWRITE_ACCESS 0x0040C108
#endif
#ifndef IOCTL_WPD_MESSAGE_READ_ACCESS
#define IOCTL_WPD_MESSAGE_READ_ACCESS 0x00404108
#endif

// The class extension's identifiers; mingw-w64 has no sensor class extension header.
EXTERN_C const IID DECLSPEC_SELECTANY IID_ISensorDriver = {
    0xd262b6ba, 0x87cc, 0x495d, {0xb6, 0x39, 0x93, 0x9e, 0xf8, 0x53, 0xbd, 0x3b}};
EXTERN_C const CLSID DECLSPEC_SELECTANY CLSID_SensorClassExtension = {
    0x6101f767, 0x998e, 0x452b, {0xb5, 0x4a, 0xe8, 0x36, 0xdd, 0x48, 0x6b, 0xad}};
EXTERN_C const IID DECLSPEC_SELECTANY IID_ISensorClassExtension = {
    0xa31253ba, 0x6f73, 0x4bc9, {0xab, 0xaa, 0x26, 0xc8, 0x83, 0x3c, 0x58, 0xff}};

#else

// Location data fields: one format id, a property id per field.
TORVEN_PLATFORM_API const GUID SENSOR_DATA_TYPE_LOCATION_GUID;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_LATITUDE_DEGREES;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_LONGITUDE_DEGREES;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_SPEED_KNOTS;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_FIX_QUALITY;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_FIX_TYPE;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION;
// The published name is spelt so.
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_SATELLITES_USED_COUNT;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_SATELLITES_USED_PRNS;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_ERROR_RADIUS_METERS;
// Common to every sensor, so under a format id of its own.
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_TIMESTAMP;

// Sensor properties.
TORVEN_PLATFORM_API const GUID SENSOR_PROPERTY_COMMON_GUID;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_TYPE;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_STATE;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_MANUFACTURER;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_MODEL;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_SERIAL_NUMBER;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_FRIENDLY_NAME;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_MIN_REPORT_INTERVAL;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY;

// Portable-device keys a sensor object carries.
TORVEN_PLATFORM_API const PROPERTYKEY WPD_FUNCTIONAL_OBJECT_CATEGORY;
TORVEN_PLATFORM_API const PROPERTYKEY WPD_OBJECT_ID;

// Events: each event's value set names its kind under this key.
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_EVENT_PARAMETER_EVENT_ID;
TORVEN_PLATFORM_API const GUID SENSOR_EVENT_DATA_UPDATED;
TORVEN_PLATFORM_API const GUID SENSOR_EVENT_STATE_CHANGED;

TORVEN_PLATFORM_API const GUID SENSOR_TYPE_LOCATION_GPS;
TORVEN_PLATFORM_API const GUID SENSOR_CATEGORY_LOCATION;

// Also the values of SENSOR_PROPERTY_STATE.
typedef enum {
    SENSOR_STATE_MIN = 0,
    SENSOR_STATE_READY = SENSOR_STATE_MIN,
    SENSOR_STATE_NOT_AVAILABLE = 1,
    SENSOR_STATE_NO_DATA = 2,
    SENSOR_STATE_INITIALIZING = 3,
    SENSOR_STATE_ACCESS_DENIED = 4,
    SENSOR_STATE_ERROR = 5,
    SENSOR_STATE_MAX = SENSOR_STATE_ERROR
} SensorState;

// The values of SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY.
typedef enum LOCATION_DESIRED_ACCURACY {
    LOCATION_DESIRED_ACCURACY_DEFAULT = 0,
    LOCATION_DESIRED_ACCURACY_HIGH = 1
} LOCATION_DESIRED_ACCURACY;

// The WPD message codes: FILE_DEVICE_WPD, function 0x42, METHOD_BUFFERED, with read
// and write access or read access alone.
constexpr DWORD IOCTL_WPD_MESSAGE_READWRITE_ACCESS = 0x0040C108;
constexpr DWORD IOCTL_WPD_MESSAGE_READ_ACCESS = 0x00404108;

TORVEN_PLATFORM_API const IID IID_ISensorDriver;
TORVEN_PLATFORM_API const CLSID CLSID_SensorClassExtension;
TORVEN_PLATFORM_API const IID IID_ISensorClassExtension;

#endif  // _WIN32

// Framework interfaces, declared with the rest of the framework.
struct IWDFFile;
struct IWDFIoRequest;

// What the class extension calls in the driver. Sensor ids are the WPD_OBJECT_ID
// values of the sensor objects OnGetSupportedSensorObjects lists.
struct ISensorDriver : public IUnknown {
    STDMETHOD(OnGetSupportedSensorObjects)(
        IPortableDeviceValuesCollection** ppSensorObjectCollection) PURE;
    STDMETHOD(OnGetSupportedProperties)(LPWSTR pwszSensorID,
                                        IPortableDeviceKeyCollection** ppSupportedProperties) PURE;
    STDMETHOD(OnGetSupportedDataFields)(LPWSTR pwszSensorID,
                                        IPortableDeviceKeyCollection** ppSupportedDataFields) PURE;
    // The array is task memory, freed by the class extension.
    STDMETHOD(OnGetSupportedEvents)(LPWSTR pwszSensorID, GUID** ppSupportedEvents,
                                    ULONG* pulEventCount) PURE;
    STDMETHOD(OnGetProperties)(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                               IPortableDeviceKeyCollection* pProperties,
                               IPortableDeviceValues** ppPropertyValues) PURE;
    STDMETHOD(OnGetDataFields)(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                               IPortableDeviceKeyCollection* pDataFields,
                               IPortableDeviceValues** ppDataValues) PURE;
    STDMETHOD(OnSetProperties)(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                               IPortableDeviceValues* pPropertiesToSet,
                               IPortableDeviceValues** ppResults) PURE;
    STDMETHOD(OnClientConnect)(IWDFFile* pClientFile, LPWSTR pwszSensorID) PURE;
    STDMETHOD(OnClientDisconnect)(IWDFFile* pClientFile, LPWSTR pwszSensorID) PURE;
    STDMETHOD(OnClientSubscribeToEvents)(IWDFFile* pClientFile, LPWSTR pwszSensorID) PURE;
    STDMETHOD(OnClientUnsubscribeFromEvents)(IWDFFile* pClientFile, LPWSTR pwszSensorID) PURE;
    // Both arguments answer IPortableDeviceValues.
    STDMETHOD(OnProcessWpdMessage)(IUnknown* pUnkPortableDeviceValuesParams,
                                   IUnknown* pUnkPortableDeviceValuesResults) PURE;

protected:
    ~ISensorDriver() = default;
};

// What the driver calls in the class extension.
struct ISensorClassExtension : public IUnknown {
    STDMETHOD(Initialize)(IUnknown* pWdfDeviceUnknown, IUnknown* pSensorDriverUnknown) PURE;
    STDMETHOD(Uninitialize)() PURE;
    STDMETHOD(ProcessIoControl)(IWDFIoRequest* pRequest) PURE;
    STDMETHOD(PostEvent)(LPWSTR pwszSensorID,
                         IPortableDeviceValuesCollection* pEventCollection) PURE;
    STDMETHOD(PostStateChange)(LPWSTR pwszSensorID, SensorState state) PURE;
    STDMETHOD(CleanupFile)(IWDFFile* pWdfFile) PURE;

protected:
    ~ISensorClassExtension() = default;
};

TORVEN_INTERFACE_ID(ISensorDriver, IID_ISensorDriver);
TORVEN_INTERFACE_ID(ISensorClassExtension, IID_ISensorClassExtension);
