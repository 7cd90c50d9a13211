#include "sinks/gpsd/GpsdNmea.h"

#include <platform/Kernel.h>

#include <cmath>
#include <cstdio>
#include <optional>

namespace sim {
namespace {

std::optional<double> numberOf(const DataFields& fields, const PROPERTYKEY& key) {
    const Value& value = fieldOf(fields, key);
    if (const double* held = std::get_if<double>(&value)) {
        return std::isfinite(*held) ? std::optional<double>(*held) : std::nullopt;
    }
    if (const float* held = std::get_if<float>(&value)) {
        return std::isfinite(*held) ? std::optional<double>(*held) : std::nullopt;
    }
    if (const std::int64_t* held = std::get_if<std::int64_t>(&value)) {
        return static_cast<double>(*held);
    }
    return std::nullopt;
}

std::string decimals(std::optional<double> value, int places) {
    if (!value) {
        return std::string();
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", places, *value);
    return text;
}

// ddmm.mmmmmm and its hemisphere, or two empty fields.
std::string angle(std::optional<double> degrees, int degreeDigits, char positive, char negative) {
    if (!degrees) {
        return ",";
    }
    const double magnitude = std::fabs(*degrees);
    int whole = static_cast<int>(magnitude);
    double minutes = (magnitude - whole) * 60;
    if (std::round(minutes * 1e6) >= 60e6) {  // rounds up to the next degree
        ++whole;
        minutes = 0;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%0*d%09.6f,%c", degreeDigits, whole, minutes,
                  *degrees < 0 ? negative : positive);
    return text;
}

struct Clock {
    std::string time;  // hhmmss.ss
    std::string date;  // ddmmyy
};

Clock clockOf(const DataFields& fields) {
    const Timestamp* stamp = std::get_if<Timestamp>(&fieldOf(fields, SENSOR_DATA_TYPE_TIMESTAMP));
    if (stamp == nullptr) {
        return Clock{};
    }
    const FILETIME file{static_cast<DWORD>(stamp->ticks), static_cast<DWORD>(stamp->ticks >> 32)};
    SYSTEMTIME when{};
    if (!FileTimeToSystemTime(&file, &when)) {
        return Clock{};
    }
    char time[48];
    char date[48];
    std::snprintf(time, sizeof time, "%02u%02u%02u.%02u", when.wHour, when.wMinute, when.wSecond,
                  static_cast<unsigned>(when.wMilliseconds / 10));
    std::snprintf(date, sizeof date, "%02u%02u%02u", when.wDay, when.wMonth,
                  static_cast<unsigned>(when.wYear % 100));
    return Clock{time, date};
}

}  // namespace

std::string nmeaSentence(const std::string& body) {
    unsigned sum = 0;
    for (const char c : body) {
        sum ^= static_cast<unsigned char>(c);
    }
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

std::string gpsdNmeaSentences(const DataFields& fields, int mode) {
    const Clock clock = clockOf(fields);
    const std::optional<double> latitude = numberOf(fields, SENSOR_DATA_TYPE_LATITUDE_DEGREES);
    const std::optional<double> longitude = numberOf(fields, SENSOR_DATA_TYPE_LONGITUDE_DEGREES);
    const std::string position =
        angle(latitude, 2, 'N', 'S') + "," + angle(longitude, 3, 'E', 'W');
    const bool fixed = mode >= 2;

    // GGA: the fix quality, satellites used, HDOP, sea-level altitude, geoid height.
    std::optional<double> quality = numberOf(fields, SENSOR_DATA_TYPE_FIX_QUALITY);
    if (!fixed) {
        quality = 0;
    }
    const std::optional<double> used = numberOf(fields, SENSOR_DATA_TYPE_SATELLITES_USED_COUNT);
    const std::optional<double> altitude =
        numberOf(fields, SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS);
    const std::optional<double> separation = geoidSeparation(fields);
    char satellites[8] = "";
    if (used) {
        std::snprintf(satellites, sizeof satellites, "%02d", static_cast<int>(*used));
    }
    const std::string gga = "GPGGA," + clock.time + "," + position + "," + decimals(quality, 0) +
                            "," + satellites + "," +
                            decimals(numberOf(fields, SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION), 1) +
                            "," + decimals(altitude, 1) + "," + (altitude ? "M" : "") + "," +
                            decimals(separation, 1) + "," + (separation ? "M" : "") + ",,";

    // RMC: status, speed, true course, date, the variation the two headings give.
    const std::optional<double> course = numberOf(fields, SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES);
    const std::optional<double> magnetic =
        numberOf(fields, SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES);
    std::string variation = ",";
    if (course && magnetic) {
        // A magnetic heading is the true one less an easterly variation.
        double east = std::remainder(*course - *magnetic, 360.0);
        variation = decimals(std::fabs(east), 1) + "," + (east < 0 ? "W" : "E");
    }
    const std::string rmc = "GPRMC," + clock.time + "," + (fixed ? "A" : "V") + "," + position +
                            "," + decimals(numberOf(fields, SENSOR_DATA_TYPE_SPEED_KNOTS), 1) +
                            "," + decimals(course, 1) + "," + clock.date + "," + variation + "," +
                            (fixed ? "A" : "N");

    // GSA: the fix type, up to twelve PRNs used, the three dilutions.
    std::string gsa = std::string("GPGSA,A,") + (mode >= 2 ? std::to_string(mode) : "1");
    const auto* prns =
        std::get_if<std::vector<std::int64_t>>(&fieldOf(fields, SENSOR_DATA_TYPE_SATELLITES_USED_PRNS));
    for (std::size_t i = 0; i < 12; ++i) {
        gsa += ",";
        if (fixed && prns != nullptr && i < prns->size()) {
            char prn[24];
            std::snprintf(prn, sizeof prn, "%02lld", static_cast<long long>((*prns)[i]));
            gsa += prn;
        }
    }
    // Without a fix, no dilutions: gpsd leaves them empty too.
    const auto dilution = [&fields, fixed](const PROPERTYKEY& key) {
        return fixed ? decimals(numberOf(fields, key), 1) : std::string();
    };
    gsa += "," + dilution(SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION) + "," +
           dilution(SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION) + "," +
           dilution(SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION);
    return nmeaSentence(gga) + nmeaSentence(rmc) + nmeaSentence(gsa);
}

}  // namespace sim
