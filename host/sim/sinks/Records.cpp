#include "sinks/Records.h"

#include "run/Text.h"

#include <platform/PropVariant.h>

#include <cmath>

namespace sim {

const FieldName dataFieldNames[dataFieldCount] = {
    {"timestamp", &SENSOR_DATA_TYPE_TIMESTAMP},
    {"altitude_ellipsoid_meters", &SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS},
    {"altitude_sealevel_meters", &SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS},
    {"error_radius_meters", &SENSOR_DATA_TYPE_ERROR_RADIUS_METERS},
    {"fix_quality", &SENSOR_DATA_TYPE_FIX_QUALITY},
    {"fix_type", &SENSOR_DATA_TYPE_FIX_TYPE},
    {"horizontal_dilution_of_precision", &SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION},
    {"latitude_degrees", &SENSOR_DATA_TYPE_LATITUDE_DEGREES},
    {"longitude_degrees", &SENSOR_DATA_TYPE_LONGITUDE_DEGREES},
    {"magnetic_heading_degrees", &SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES},
    {"position_dilution_of_precision", &SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION},
    {"satellites_used_count", &SENSOR_DATA_TYPE_SATELLITES_USED_COUNT},
    {"satellites_used_prns", &SENSOR_DATA_TYPE_SATELLITES_USED_PRNS},
    {"speed_knots", &SENSOR_DATA_TYPE_SPEED_KNOTS},
    {"true_heading_degrees", &SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES},
    {"vertical_dilution_of_precision", &SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION},
};

const FieldName propertyNames[propertyCount] = {
    {"friendly_name", &SENSOR_PROPERTY_FRIENDLY_NAME},
    {"manufacturer", &SENSOR_PROPERTY_MANUFACTURER},
    {"model", &SENSOR_PROPERTY_MODEL},
    {"serial_number", &SENSOR_PROPERTY_SERIAL_NUMBER},
    {"persistent_unique_id", &SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID},
    {"state", &SENSOR_PROPERTY_STATE},
    {"type", &SENSOR_PROPERTY_TYPE},
    {"category", &WPD_FUNCTIONAL_OBJECT_CATEGORY},
    {"object_id", &WPD_OBJECT_ID},
    {"min_report_interval", &SENSOR_PROPERTY_MIN_REPORT_INTERVAL},
    {"desired_accuracy", &SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY},
};

namespace {

// The one buffer the sensor keeps, the used PRNs, holds 32-bit little-endian
// integers.
std::vector<std::int64_t> integersOf(const CAUB& buffer) {
    std::vector<std::int64_t> integers;
    for (ULONG at = 0; at + 4 <= buffer.cElems; at += 4) {
        std::uint32_t bits = 0;
        for (ULONG b = 0; b < 4; ++b) {
            bits |= static_cast<std::uint32_t>(buffer.pElems[at + b]) << (8 * b);
        }
        integers.push_back(static_cast<std::int32_t>(bits));
    }
    return integers;
}

template <std::size_t count>
std::array<Value, count> valuesOf(IPortableDeviceValues* values, const FieldName (&names)[count]) {
    std::array<Value, count> read;
    for (std::size_t i = 0; i < count; ++i) {
        torven::PropVariant value;
        if (values != nullptr && SUCCEEDED(values->GetValue(*names[i].key, value.put()))) {
            read[i] = valueOf(*value);
        }
    }
    return read;
}

}  // namespace

Value valueOf(const PROPVARIANT& variant) {
    switch (variant.vt) {
    case VT_I1:
        return std::int64_t{variant.cVal};
    case VT_UI1:
        return std::int64_t{variant.bVal};
    case VT_I2:
        return std::int64_t{variant.iVal};
    case VT_UI2:
        return std::int64_t{variant.uiVal};
    case VT_I4:
    case VT_INT:
        return std::int64_t{variant.lVal};
    case VT_UI4:
    case VT_UINT:
        return std::int64_t{variant.ulVal};
    case VT_I8:
        return std::int64_t{variant.hVal.QuadPart};
    case VT_UI8:
        return static_cast<std::int64_t>(variant.uhVal.QuadPart);
    case VT_BOOL:
        return std::int64_t{variant.boolVal != VARIANT_FALSE ? 1 : 0};
    case VT_R4:
        return variant.fltVal;
    case VT_R8:
        return variant.dblVal;
    case VT_LPWSTR:
        return utf8(variant.pwszVal);
    case VT_BSTR:
        return utf8(variant.bstrVal);
    case VT_LPSTR:
        return std::string(variant.pszVal != nullptr ? variant.pszVal : "");
    case VT_CLSID:
        return variant.puuid != nullptr ? Value(guidText(*variant.puuid)) : Value();
    case VT_FILETIME:
        return Timestamp{(static_cast<std::uint64_t>(variant.filetime.dwHighDateTime) << 32) |
                         variant.filetime.dwLowDateTime};
    case VT_VECTOR | VT_UI1:
        return integersOf(variant.caub);
    default:
        return Value();
    }
}

DataFields dataFieldsOf(IPortableDeviceValues* values) { return valuesOf(values, dataFieldNames); }

const Value& fieldOf(const DataFields& fields, const PROPERTYKEY& key) {
    static const Value none;
    for (std::size_t i = 0; i < dataFieldCount; ++i) {
        if (*dataFieldNames[i].key == key) {
            return fields[i];
        }
    }
    return none;
}

std::optional<double> geoidSeparation(const DataFields& fields) {
    const auto* ellipsoid =
        std::get_if<double>(&fieldOf(fields, SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS));
    const auto* seaLevel =
        std::get_if<double>(&fieldOf(fields, SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS));
    if (ellipsoid == nullptr || seaLevel == nullptr) {
        return std::nullopt;
    }
    // Adding 0 turns a -0 from the rounding into 0.
    const double separation = std::round((*ellipsoid - *seaLevel) * 1000) / 1000 + 0.0;
    if (!std::isfinite(separation)) {
        return std::nullopt;
    }
    return separation;
}

Properties propertiesOf(IPortableDeviceValues* values) {
    Properties properties = valuesOf(values, propertyNames);
    for (std::size_t i = 0; i < propertyCount; ++i) {
        if (propertyNames[i].key != &SENSOR_PROPERTY_STATE) {
            continue;
        }
        if (const auto* number = std::get_if<std::int64_t>(&properties[i])) {
            properties[i] = std::string(stateName(static_cast<SensorState>(*number)));
        }
    }
    return properties;
}

const char* stateName(SensorState state) {
    switch (state) {
    case SENSOR_STATE_READY:
        return "READY";
    case SENSOR_STATE_NOT_AVAILABLE:
        return "NOT_AVAILABLE";
    case SENSOR_STATE_NO_DATA:
        return "NO_DATA";
    case SENSOR_STATE_INITIALIZING:
        return "INITIALIZING";
    case SENSOR_STATE_ACCESS_DENIED:
        return "ACCESS_DENIED";
    case SENSOR_STATE_ERROR:
        return "ERROR";
    }
    return "UNKNOWN";
}

}  // namespace sim
