#include "nmea/SentenceParsers.h"

#include "nmea/FieldCursor.h"
#include "nmea/NoValue.h"

namespace torven {

// $GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47
//  0 time  1-2 latitude  3-4 longitude  5 quality  6 satellites  7 HDOP
//  8 altitude  9 its unit  10 geoid separation  (11 its unit, 12-13 DGPS: unread)
// No validity check: a fix quality of 0 is stored like any other.
void parseGga(FixRecord& record, std::string_view body) noexcept {
    FieldCursor cursor = body;
    takeNumber(cursor, record.utcTime);
    takeLatitude(cursor, record.latitude);
    takeLongitude(cursor, record.longitude);
    takeInteger(cursor, record.fixQuality);
    takeInteger(cursor, record.satellitesUsed);
    takeNumber(cursor, record.hdop);
    takeNumber(cursor, record.altitude);
    skipField(cursor);
    takeNumber(cursor, record.geoidSeparation);
}

// $GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48
//  0 true course  1 T  2 magnetic course  3 M  4 knots  (5 N, 6-7 km/h: unread)
void parseVtg(FixRecord& record, std::string_view body) noexcept {
    FieldCursor cursor = body;
    takeNumber(cursor, record.trueCourse);
    skipField(cursor);
    takeNumber(cursor, record.magneticCourse);
    skipField(cursor);
    takeNumber(cursor, record.speedKnots);
}

// $GPRMC,081836,A,3751.65,S,14507.36,E,000.0,360.0,130998,011.3,E*62
//  0 time  1 status  2-3 latitude  4-5 longitude  6 knots  7 true course
//  (8 date onwards: unread). Only status A is a fix; otherwise nothing is stored.
void parseRmc(FixRecord& record, std::string_view body) noexcept {
    if (statusAt(body, 1) != 'A') {
        return;
    }
    FieldCursor cursor = body;
    takeNumber(cursor, record.utcTime);
    skipField(cursor);
    takeLatitude(cursor, record.latitude);
    takeLongitude(cursor, record.longitude);
    takeNumber(cursor, record.speedKnots);
    takeNumber(cursor, record.trueCourse);
}

// $GPGLL,4916.45,N,12311.12,W,225444,A,*1D
//  0-1 latitude  2-3 longitude  4 time  5 status
// The old form ends after the time and has no status: it counts as void.
void parseGll(FixRecord& record, std::string_view body) noexcept {
    if (statusAt(body, 5) != 'A') {
        return;
    }
    FieldCursor cursor = body;
    takeLatitude(cursor, record.latitude);
    takeLongitude(cursor, record.longitude);
    takeNumber(cursor, record.utcTime);
}

// $GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39
//  0 selection mode  1 fix mode  2-13 PRNs used  14 PDOP  15 HDOP  16 VDOP
// All twelve PRN fields are consumed whatever they hold; only empty ones drop out.
void parseGsa(FixRecord& record, std::string_view body) noexcept {
    FieldCursor cursor = body;
    skipField(cursor);
    takeInteger(cursor, record.fixType);
    record.usedPrns.clear();
    for (std::size_t field = 0; field < FixRecord::maxUsedPrns; ++field) {
        double prn = NoValue;
        takeWholeNumber(cursor, prn);
        if (!isNoValue(prn)) {
            // Capacity for all twelve is reserved with the record: no allocation.
            record.usedPrns.push_back(prn);
        }
    }
    record.satellitesUsed = static_cast<std::int32_t>(record.usedPrns.size());
    takeNumber(cursor, record.pdop);
    takeNumber(cursor, record.hdop);
    takeNumber(cursor, record.vdop);
}

// $PZXFI,123519.00,4807.038,N,01131.000,E,545.4,12.5*5D
//  0 time  1-2 latitude  3-4 longitude  5 altitude  6 horizontal error radius
// The modem's own position sentence; it has no status field. An error radius is a
// distance: one of zero or less, or not finite, is stored as absent, so that the fix
// counts as incomplete rather than as a fix of perfect or unknowable accuracy.
void parsePzxfi(FixRecord& record, std::string_view body) noexcept {
    FieldCursor cursor = body;
    takeNumber(cursor, record.utcTime);
    takeLatitude(cursor, record.latitude);
    takeLongitude(cursor, record.longitude);
    takeNumber(cursor, record.altitude);
    takeNumber(cursor, record.errorRadius);
    // Above 0 and finite: no more than the largest double, which NoValue itself is.
    if (!(record.errorRadius > 0.0 && record.errorRadius <= NoValue)) {
        record.errorRadius = NoValue;
    }
}

}  // namespace torven
