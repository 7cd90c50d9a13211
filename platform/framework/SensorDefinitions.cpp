// Storage for the sensor platform's published keys and identifiers.
#include <platform/Sensors.h>

namespace {

constexpr GUID locationFields = {
    0x055c74d8, 0xca6f, 0x47d6, {0x95, 0xc6, 0x1e, 0xd3, 0x63, 0x7a, 0x0f, 0xf4}};
constexpr GUID commonFields = {
    0xdb5e0cf2, 0xcf1f, 0x4c18, {0xb4, 0x6c, 0xd8, 0x60, 0x11, 0xd6, 0x21, 0x50}};
constexpr GUID commonProperties = {
    0x7f8383ec, 0xd3ec, 0x495c, {0xa8, 0xcf, 0xb8, 0xbb, 0xe8, 0x5c, 0x29, 0x20}};
constexpr GUID functionalObjectProperties = {
    0x8f052d93, 0xabca, 0x4fc5, {0xa5, 0xac, 0xb0, 0x1d, 0xf4, 0xdb, 0xe5, 0x98}};
constexpr GUID objectProperties = {
    0xef6b490d, 0x5cd8, 0x437a, {0xaf, 0xfc, 0xda, 0x8b, 0x60, 0xee, 0x4a, 0x3c}};
constexpr GUID eventParameters = {
    0x64346e30, 0x8728, 0x4b34, {0xbd, 0xf6, 0x4f, 0x52, 0x44, 0x2c, 0x5c, 0x28}};

}  // namespace

TORVEN_PLATFORM_API const GUID SENSOR_DATA_TYPE_LOCATION_GUID = locationFields;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_LATITUDE_DEGREES = {locationFields, 2};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_LONGITUDE_DEGREES = {locationFields, 3};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS = {
    locationFields, 4};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS = {
    locationFields, 5};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_SPEED_KNOTS = {locationFields, 6};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES = {locationFields,
                                                                               7};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES = {
    locationFields, 8};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_FIX_QUALITY = {locationFields, 10};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_FIX_TYPE = {locationFields, 11};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION = {
    locationFields, 12};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION = {
    locationFields, 13};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION = {
    locationFields, 14};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_SATELLITES_USED_COUNT = {locationFields,
                                                                                15};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_SATELLITES_USED_PRNS = {locationFields,
                                                                               16};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_ERROR_RADIUS_METERS = {locationFields,
                                                                              22};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_DATA_TYPE_TIMESTAMP = {commonFields, 2};

TORVEN_PLATFORM_API const GUID SENSOR_PROPERTY_COMMON_GUID = commonProperties;
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_TYPE = {commonProperties, 2};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_STATE = {commonProperties, 3};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID = {commonProperties,
                                                                              5};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_MANUFACTURER = {commonProperties, 6};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_MODEL = {commonProperties, 7};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_SERIAL_NUMBER = {commonProperties, 8};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_FRIENDLY_NAME = {commonProperties, 9};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_MIN_REPORT_INTERVAL = {commonProperties,
                                                                             12};
TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY = {
    commonProperties, 19};

TORVEN_PLATFORM_API const PROPERTYKEY WPD_FUNCTIONAL_OBJECT_CATEGORY = {
    functionalObjectProperties, 2};
TORVEN_PLATFORM_API const PROPERTYKEY WPD_OBJECT_ID = {objectProperties, 2};

TORVEN_PLATFORM_API const PROPERTYKEY SENSOR_EVENT_PARAMETER_EVENT_ID = {eventParameters, 2};
TORVEN_PLATFORM_API const GUID SENSOR_EVENT_DATA_UPDATED = {
    0x2ed0f2a4, 0x0087, 0x41d3, {0x87, 0xdb, 0x67, 0x73, 0x37, 0x0b, 0x3c, 0x88}};
TORVEN_PLATFORM_API const GUID SENSOR_EVENT_STATE_CHANGED = {
    0xbfd96016, 0x6bd7, 0x4560, {0xad, 0x34, 0xf2, 0xf6, 0x60, 0x7e, 0x8f, 0x81}};

TORVEN_PLATFORM_API const GUID SENSOR_TYPE_LOCATION_GPS = {
    0xed4ca589, 0x327a, 0x4ff9, {0xa5, 0x60, 0x91, 0xda, 0x4b, 0x48, 0x27, 0x5e}};
TORVEN_PLATFORM_API const GUID SENSOR_CATEGORY_LOCATION = {
    0xbfa794e4, 0xf964, 0x4fdb, {0x90, 0xf6, 0x51, 0x05, 0x6b, 0xfe, 0x4b, 0x44}};

TORVEN_PLATFORM_API const IID IID_ISensorDriver = {
    0xd262b6ba, 0x87cc, 0x495d, {0xb6, 0x39, 0x93, 0x9e, 0xf8, 0x53, 0xbd, 0x3b}};
TORVEN_PLATFORM_API const CLSID CLSID_SensorClassExtension = {
    0x6101f767, 0x998e, 0x452b, {0xb5, 0x4a, 0xe8, 0x36, 0xdd, 0x48, 0x6b, 0xad}};
TORVEN_PLATFORM_API const IID IID_ISensorClassExtension = {
    0xa31253ba, 0x6f73, 0x4bc9, {0xab, 0xaa, 0x26, 0xc8, 0x83, 0x3c, 0x58, 0xff}};
