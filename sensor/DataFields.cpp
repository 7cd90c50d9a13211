// The data-field store and the six updates that write a parsed sentence into it.
#include "sensor/DataFieldCatalogue.h"
#include "sensor/LocationSensor.h"
#include "sensor/SentenceCallback.h"

#include "nmea/NmeaTime.h"

#include <platform/PropVariant.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace torven {

const DataField DataFieldCatalogue[dataFieldCount] = {
    {&SENSOR_DATA_TYPE_TIMESTAMP, VT_FILETIME},
    {&SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS, VT_R8},
    {&SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, VT_R8},
    {&SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, VT_R8},
    {&SENSOR_DATA_TYPE_FIX_QUALITY, VT_I4},
    {&SENSOR_DATA_TYPE_FIX_TYPE, VT_I4},
    {&SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, VT_R4},
    {&SENSOR_DATA_TYPE_LATITUDE_DEGREES, VT_R8},
    {&SENSOR_DATA_TYPE_LONGITUDE_DEGREES, VT_R8},
    {&SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES, VT_R4},
    {&SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION, VT_R4},
    {&SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, VT_I4},
    {&SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, VT_VECTOR | VT_UI1},
    {&SENSOR_DATA_TYPE_SPEED_KNOTS, VT_R4},
    {&SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, VT_R4},
    {&SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION, VT_R4},
};

namespace {

// Each field's place in DataFieldCatalogue.
enum Field : std::size_t {
    timestampField,
    altitudeEllipsoidMetersField,
    altitudeSealevelMetersField,
    errorRadiusMetersField,
    fixQualityField,
    fixTypeField,
    horizonalDilutionOfPrecisionField,
    latitudeDegreesField,
    longitudeDegreesField,
    magneticHeadingDegreesField,
    positionDilutionOfPrecisionField,
    satellitesUsedCountField,
    satellitesUsedPrnsField,
    speedKnotsField,
    trueHeadingDegreesField,
    verticalDilutionOfPrecisionField,
};

// A PRN as the 32-bit integer it is stored as: truncated toward zero. Text such as
// "1e12" or "nan" parses to a number no integer holds; those saturate, and a NaN
// becomes 0, rather than converting out of range.
std::int32_t truncatedPrn(double prn) noexcept {
    constexpr double lowest = -2147483648.0;
    constexpr double beyondHighest = 2147483648.0;
    if (std::isnan(prn)) {
        return 0;
    }
    if (prn <= lowest) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (prn >= beyondHighest) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(prn);
}

}  // namespace

HRESULT LocationSensor::setDataFieldValue(REFPROPERTYKEY key, const PROPVARIANT* value) noexcept {
    CriticalSectionLock lock(objectLock);
    if (value == nullptr || !dataFieldValues) {
        return E_UNEXPECTED;
    }
    // The updates no longer know what the store holds.
    writtenFields.fill(WrittenField{});
    storedPrnsMirrored = false;
    return dataFieldValues->SetValue(key, value);
}

// The writers below skip absent values and ignore a failed write: a store that
// cannot take one value still takes the next. Each update makes its writes under one
// hold of objectLock, straight into the store; without a store nothing is written.
namespace {

// The store and what the updates last wrote into it. A scalar owns nothing, so its
// variant needs no clearing; one whose type and bits the field holds already, as the
// last write left it, is not written again.
class FieldWriter {
public:
    FieldWriter(IPortableDeviceValues* store, std::array<WrittenField, dataFieldCount>& written,
                ReadTimeOfDay& timeOfDay)
        : store_(store), written_(written), timeOfDay_(timeOfDay) {}

    IPortableDeviceValues* store() const noexcept { return store_; }

    // nmeaTimeToFileTime's answer, the time of day read once for all the sentences
    // that carry it; the date is the clock's each time.
    std::uint64_t fileTime(double utcTime) noexcept {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &utcTime, sizeof bits);
        if (!timeOfDay_.known || timeOfDay_.bits != bits) {
            timeOfDay_.valid = nmeaTimeOfDay(utcTime, timeOfDay_.ticks);
            timeOfDay_.bits = bits;
            timeOfDay_.known = true;
        }
        return timeOfDay_.valid ? onNearestDateToClock(timeOfDay_.ticks) : 0;
    }

    // Nothing is known any more of what the field holds: it was written otherwise.
    void forget(Field index) noexcept { written_[index] = WrittenField{}; }

    void scalar(Field index, const PROPVARIANT& value, std::uint64_t bits) noexcept {
        if (store_ == nullptr) {
            return;
        }
        WrittenField& field = written_[index];
        if (field.known && field.type == value.vt && field.bits == bits) {
            return;
        }
        const bool written = SUCCEEDED(store_->SetValue(*DataFieldCatalogue[index].key, &value));
        field = WrittenField{bits, value.vt, written};
    }

private:
    IPortableDeviceValues* const store_;
    std::array<WrittenField, dataFieldCount>& written_;
    ReadTimeOfDay& timeOfDay_;
};

void storeDouble(FieldWriter& store, Field key, double value) noexcept {
    if (isNoValue(value)) {
        return;
    }
    PROPVARIANT variant{};
    variant.vt = VT_R8;
    variant.dblVal = value;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    store.scalar(key, variant, bits);
}

// Precision figures, speed and headings are single precision: the nearest float.
void storeSingle(FieldWriter& store, Field key, double value) noexcept {
    if (isNoValue(value)) {
        return;
    }
    PROPVARIANT variant{};
    variant.vt = VT_R4;
    variant.fltVal = static_cast<FLOAT>(value);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &variant.fltVal, sizeof bits);
    store.scalar(key, variant, bits);
}

void storeInteger(FieldWriter& store, Field key, std::int32_t value) noexcept {
    if (isNoValue(value)) {
        return;
    }
    PROPVARIANT variant{};
    variant.vt = VT_I4;
    variant.lVal = value;
    store.scalar(key, variant, static_cast<std::uint32_t>(value));
}

// A time that is no time of day (hour 24, minute 60, second 61, and the like; the
// conversion gives 0 for them) leaves the field empty, as before any time came: the
// report is then stamped when it is posted, rather than dated 1601-01-01, the zero
// FILETIME. A variant that cannot be built is stored empty as well.
void storeTime(FieldWriter& store, double utcTime) noexcept {
    if (isNoValue(utcTime)) {
        return;
    }
    const std::uint64_t ticks = store.fileTime(utcTime);
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    PROPVARIANT variant{};
    if (ticks == 0 || FAILED(InitPropVariantFromFileTime(&time, &variant))) {
        variant = PROPVARIANT{};
    }
    store.scalar(timestampField, variant, variant.vt == VT_FILETIME ? ticks : 0);
}

// The PRNs as one buffer of 4-byte little-endian integers, lent to the store, which
// copies it. No PRN at all empties the field, so that it agrees with a count of 0:
// the platform's value set takes no buffer of zero bytes. stored, storedCount and
// mirrored are the sensor's copy of what the store holds (see fillDataReport): a
// buffer it holds already is not written again.
void storePrns(FieldWriter& writer, const std::int32_t* prns, std::size_t taken,
               std::array<BYTE, maxStoredPrns * 4>& stored, ULONG& storedCount,
               bool& mirrored) noexcept {
    IPortableDeviceValues* const store = writer.store();
    if (store == nullptr) {
        return;
    }
    if (taken == 0) {
        // Written as a scalar is, and so not again while the store holds it.
        writer.scalar(satellitesUsedPrnsField, PROPVARIANT{}, 0);
        storedCount = 0;
        mirrored = false;  // the report copies the empty value from the store
        return;
    }
    writer.forget(satellitesUsedPrnsField);
    std::array<BYTE, maxStoredPrns * 4> bytes;  // the first taken * 4 are used
    for (std::size_t i = 0; i < taken; ++i) {
        const auto prn = static_cast<std::uint32_t>(prns[i]);
        for (std::size_t b = 0; b < 4; ++b) {
            bytes[i * 4 + b] = static_cast<BYTE>(prn >> (8 * b));  // little-endian
        }
    }
    const auto count = static_cast<ULONG>(taken * 4);
    if (mirrored && count == storedCount && std::memcmp(bytes.data(), stored.data(), count) == 0) {
        return;
    }
    PROPVARIANT lent{};
    lent.vt = VT_VECTOR | VT_UI1;
    lent.caub.cElems = count;
    lent.caub.pElems = bytes.data();
    const bool written = SUCCEEDED(store->SetValue(SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, &lent));
    // What a report lends is what the store holds: mirrored only when it took this.
    std::memcpy(stored.data(), bytes.data(), count);
    storedCount = count;
    mirrored = written;
}

}  // namespace

void LocationSensor::updateFromGga(double latitude, double longitude, double altitude,
                                   std::int32_t fixQuality, std::int32_t satellitesUsed,
                                   double utcTime, double hdop, double geoidSeparation) noexcept {
    CriticalSectionLock lock(objectLock);
    FieldWriter store(dataFieldValues.get(), writtenFields, lastTimeOfDay);
    // GGA gives the height above mean sea level and the geoid's height above the
    // ellipsoid; the height above the ellipsoid is their sum. Without either there
    // is no ellipsoid altitude to write, and the field keeps what it held.
    if (!isNoValue(altitude) && !isNoValue(geoidSeparation)) {
        storeDouble(store, altitudeEllipsoidMetersField, altitude + geoidSeparation);
    }
    storeDouble(store, altitudeSealevelMetersField, altitude);
    storeSingle(store, horizonalDilutionOfPrecisionField, hdop);
    storeDouble(store, latitudeDegreesField, latitude);
    storeDouble(store, longitudeDegreesField, longitude);
    storeInteger(store, satellitesUsedCountField, satellitesUsed);
    storeInteger(store, fixQualityField, fixQuality);
    storeTime(store, utcTime);
}

void LocationSensor::updateFromVtg(double trueCourse, double speedKnots,
                                   double magneticCourse) noexcept {
    CriticalSectionLock lock(objectLock);
    FieldWriter store(dataFieldValues.get(), writtenFields, lastTimeOfDay);
    storeSingle(store, magneticHeadingDegreesField, magneticCourse);
    storeSingle(store, speedKnotsField, speedKnots);
    storeSingle(store, trueHeadingDegreesField, trueCourse);
}

void LocationSensor::updateFromRmc(double latitude, double longitude, double trueCourse,
                                   double speedKnots, double utcTime) noexcept {
    CriticalSectionLock lock(objectLock);
    FieldWriter store(dataFieldValues.get(), writtenFields, lastTimeOfDay);
    storeDouble(store, latitudeDegreesField, latitude);
    storeDouble(store, longitudeDegreesField, longitude);
    storeSingle(store, speedKnotsField, speedKnots);
    storeSingle(store, trueHeadingDegreesField, trueCourse);
    storeTime(store, utcTime);
}

void LocationSensor::updateFromGll(double latitude, double longitude, double utcTime) noexcept {
    CriticalSectionLock lock(objectLock);
    FieldWriter store(dataFieldValues.get(), writtenFields, lastTimeOfDay);
    storeDouble(store, latitudeDegreesField, latitude);
    storeDouble(store, longitudeDegreesField, longitude);
    storeTime(store, utcTime);
}

void LocationSensor::updateFromGsa(double hdop, std::int32_t fixType, double pdop, double vdop,
                                   std::vector<double> usedPrns) noexcept {
    const std::size_t looked = std::min(usedPrns.size(), maxStoredPrns);
    std::array<std::int32_t, maxStoredPrns> prns;  // the first taken are used
    std::size_t taken = 0;
    for (std::size_t i = 0; i < looked; ++i) {
        if (!isNoValue(usedPrns[i])) {
            prns[taken++] = truncatedPrn(usedPrns[i]);
        }
    }
    {
        CriticalSectionLock lock(objectLock);
        FieldWriter store(dataFieldValues.get(), writtenFields, lastTimeOfDay);
        storeInteger(store, fixTypeField, fixType);
        storeSingle(store, horizonalDilutionOfPrecisionField, hdop);
        storeSingle(store, positionDilutionOfPrecisionField, pdop);
        // The count and the PRNs always agree: a GSA without a PRN (no fix) leaves no
        // list of the satellites an earlier fix used beside a count of 0.
        storeInteger(store, satellitesUsedCountField,
                     static_cast<std::int32_t>(taken));
        storePrns(store, prns.data(), taken, storedPrnBytes, storedPrnByteCount,
                  storedPrnsMirrored);
        storeSingle(store, verticalDilutionOfPrecisionField, vdop);
    }
    // The list's storage goes back to the hand-over for the next GSA.
    keepPrnList(std::move(usedPrns));
}

void LocationSensor::updateFromPzxfi(double latitude, double longitude, double altitude,
                                     double utcTime, double errorRadius) noexcept {
    {
        CriticalSectionLock lock(objectLock);
        FieldWriter store(dataFieldValues.get(), writtenFields, lastTimeOfDay);
        storeDouble(store, altitudeSealevelMetersField, altitude);
        storeDouble(store, errorRadiusMetersField, errorRadius);
        storeDouble(store, latitudeDegreesField, latitude);
        storeDouble(store, longitudeDegreesField, longitude);
        storeTime(store, utcTime);
    }
    reportFix(latitude, longitude, errorRadius);
}

// Only the proprietary sentence carries an error radius, so it alone says whether
// the fix is complete and whether it moved. Altitude and time take no part.
void LocationSensor::reportFix(double latitude, double longitude, double errorRadius) noexcept {
    // Exact comparison: a NaN never equals anything, so it always counts as new.
    const bool changed = !(latitude == lastReportedLatitude &&
                           longitude == lastReportedLongitude &&
                           errorRadius == lastReportedErrorRadius);
    const SensorState seen = state();
    if (!isNoValue(latitude) && !isNoValue(longitude) && !isNoValue(errorRadius)) {
        if (seen == SENSOR_STATE_NO_DATA || seen == SENSOR_STATE_INITIALIZING) {
            moveToState(SENSOR_STATE_READY);
        }
        if (changed) {
            CriticalSectionLock lock(objectLock);
            if (subscriberCount > 0 && dataReadyEvent != nullptr) {
                SetEvent(dataReadyEvent);
            }
            // Remembered with or without a subscriber: a later subscriber hears of
            // the next fix that differs, not of this one again. Only this thread
            // writes them; the lock is for readers elsewhere.
            lastReportedLatitude = latitude;
            lastReportedLongitude = longitude;
            lastReportedErrorRadius = errorRadius;
        }
    } else if (seen == SENSOR_STATE_READY) {
        moveToState(SENSOR_STATE_INITIALIZING);
        CriticalSectionLock lock(objectLock);
        lastReportedLatitude = NoValue;
        lastReportedLongitude = NoValue;
        lastReportedErrorRadius = NoValue;
    }
}

}  // namespace torven
