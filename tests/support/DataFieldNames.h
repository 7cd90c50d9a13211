// The sixteen data fields in the store's order, with the names test failures print.
#pragma once

#include <platform/Sensors.h>

#include <cstddef>

namespace fieldnames {

struct NamedField {
    const PROPERTYKEY* key;
    const char* name;
};

inline const NamedField dataFields[] = {
    {&SENSOR_DATA_TYPE_TIMESTAMP, "timestamp"},
    {&SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS, "ellipsoid altitude"},
    {&SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, "sea-level altitude"},
    {&SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, "error radius"},
    {&SENSOR_DATA_TYPE_FIX_QUALITY, "fix quality"},
    {&SENSOR_DATA_TYPE_FIX_TYPE, "fix type"},
    {&SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, "HDOP"},
    {&SENSOR_DATA_TYPE_LATITUDE_DEGREES, "latitude"},
    {&SENSOR_DATA_TYPE_LONGITUDE_DEGREES, "longitude"},
    {&SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES, "magnetic heading"},
    {&SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION, "PDOP"},
    {&SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, "satellites used"},
    {&SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, "PRNs"},
    {&SENSOR_DATA_TYPE_SPEED_KNOTS, "speed"},
    {&SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, "true heading"},
    {&SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION, "VDOP"},
};
inline constexpr std::size_t dataFieldCount = sizeof dataFields / sizeof dataFields[0];

}  // namespace fieldnames
