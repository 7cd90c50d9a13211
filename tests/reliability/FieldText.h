// The sixteen data fields as readable, exactly comparable text, for the reliability
// tests: each value with its type, doubles by their bits as well as their digits.
#pragma once

#include "DataFieldNames.h"

#include <platform/PortableDevice.h>
#include <platform/PropVariant.h>
#include <platform/Sensors.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace reliability {

using FieldName = fieldnames::NamedField;
// In the store's order.
inline const auto& fieldNames = fieldnames::dataFields;
constexpr std::size_t fieldCount = fieldnames::dataFieldCount;

inline std::string hexOf(const void* bytes, std::size_t size) {
    std::string text;
    char two[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", static_cast<const unsigned char*>(bytes)[i]);
        text += two;
    }
    return text;
}

inline std::string textOf(const PROPVARIANT& value) {
    char text[96];
    switch (value.vt) {
    case VT_EMPTY:
        return "empty";
    case VT_R8:
        std::snprintf(text, sizeof text, "R8 %.17g", value.dblVal);
        return text + (" #" + hexOf(&value.dblVal, sizeof value.dblVal));
    case VT_R4:
        std::snprintf(text, sizeof text, "R4 %.9g", static_cast<double>(value.fltVal));
        return text + (" #" + hexOf(&value.fltVal, sizeof value.fltVal));
    case VT_I4:
        std::snprintf(text, sizeof text, "I4 %ld", static_cast<long>(value.lVal));
        return text;
    case VT_FILETIME:
        std::snprintf(text, sizeof text, "FILETIME %llu",
                      static_cast<unsigned long long>(value.filetime.dwHighDateTime) << 32 |
                          value.filetime.dwLowDateTime);
        return text;
    case VT_VECTOR | VT_UI1:
        return "bytes " + hexOf(value.caub.pElems, value.caub.cElems);
    default:
        std::snprintf(text, sizeof text, "type %u", static_cast<unsigned>(value.vt));
        return text;
    }
}

// Every field as values holds it, in the store's order; "absent" for a key the
// set does not hold.
inline std::vector<std::string> fieldsOf(IPortableDeviceValues* values) {
    std::vector<std::string> fields;
    for (const FieldName& field : fieldNames) {
        torven::PropVariant value;
        fields.push_back(values != nullptr && SUCCEEDED(values->GetValue(*field.key, value.put()))
                             ? textOf(*value.get())
                             : "absent");
    }
    return fields;
}

// Names each field that differs, with both values.
inline std::string differences(const std::vector<std::string>& expected,
                               const std::vector<std::string>& actual) {
    std::string text;
    for (std::size_t i = 0; i < fieldCount; ++i) {
        const std::string& want = i < expected.size() ? expected[i] : "missing";
        const std::string& got = i < actual.size() ? actual[i] : "missing";
        if (want != got) {
            text +=
                std::string("\n  ") + fieldNames[i].name + ": expected " + want + ", got " + got;
        }
    }
    return text;
}

}  // namespace reliability
