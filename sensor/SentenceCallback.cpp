#include "sensor/SentenceCallback.h"

#include "sensor/LocationSensor.h"

#include "driver/Tracing.h"

#include <platform/Kernel.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace torven {
namespace {

// The whole text in the thread's ANSI code page, one wide character per byte.
std::wstring widened(const char* text) {
    std::wstring wide;
    if (text == nullptr || *text == '\0') {
        return wide;
    }
    const int bytes = static_cast<int>(std::strlen(text));
    wide.resize(static_cast<std::size_t>(bytes));
    const int characters = MultiByteToWideChar(CP_THREAD_ACP, 0, text, bytes, wide.data(), bytes);
    wide.resize(characters > 0 ? static_cast<std::size_t>(characters) : 0);
    return wide;
}

// Copies the fields of the last sentence's kind under fixLock and hands them to
// that kind's update once the lock is given back: the update takes objectLock.
void handOver(LocationSensor& sensor, FixRecord& fix, SentenceKind kind) {
    switch (kind) {
    case SentenceKind::GGA: {
        fix.fixLock.enter();
        const double latitude = fix.latitude, longitude = fix.longitude,
                     altitude = fix.altitude, utcTime = fix.utcTime, hdop = fix.hdop,
                     geoidSeparation = fix.geoidSeparation;
        const std::int32_t fixQuality = fix.fixQuality, satellitesUsed = fix.satellitesUsed;
        fix.fixLock.leave();
        sensor.updateFromGga(latitude, longitude, altitude, fixQuality, satellitesUsed, utcTime,
                             hdop, geoidSeparation);
        break;
    }
    case SentenceKind::VTG: {
        fix.fixLock.enter();
        const double trueCourse = fix.trueCourse, speedKnots = fix.speedKnots,
                     magneticCourse = fix.magneticCourse;
        fix.fixLock.leave();
        sensor.updateFromVtg(trueCourse, speedKnots, magneticCourse);
        break;
    }
    case SentenceKind::RMC: {
        fix.fixLock.enter();
        const double latitude = fix.latitude, longitude = fix.longitude,
                     trueCourse = fix.trueCourse, speedKnots = fix.speedKnots,
                     utcTime = fix.utcTime;
        fix.fixLock.leave();
        sensor.updateFromRmc(latitude, longitude, trueCourse, speedKnots, utcTime);
        break;
    }
    case SentenceKind::GLL: {
        fix.fixLock.enter();
        const double latitude = fix.latitude, longitude = fix.longitude, utcTime = fix.utcTime;
        fix.fixLock.leave();
        sensor.updateFromGll(latitude, longitude, utcTime);
        break;
    }
    case SentenceKind::GSA: {
        double hdop = NoValue, pdop = NoValue, vdop = NoValue;
        std::int32_t fixType = NoValueInteger;
        std::vector<double> prns;
        fix.snapshotSatellites(hdop, fixType, pdop, vdop, prns);
        sensor.updateFromGsa(hdop, fixType, pdop, vdop, std::move(prns));
        break;
    }
    case SentenceKind::PZXFI: {
        fix.fixLock.enter();
        const double latitude = fix.latitude, longitude = fix.longitude,
                     altitude = fix.altitude, utcTime = fix.utcTime,
                     errorRadius = fix.errorRadius;
        fix.fixLock.leave();
        sensor.updateFromPzxfi(latitude, longitude, altitude, utcTime, errorRadius);
        break;
    }
    case SentenceKind::GSV:
    case SentenceKind::NoSentence:
        break;
    }
}

}  // namespace

void onNmeaSentence(const char* text) noexcept {
    // Null before hardware preparation made the sensor and after it is gone; a
    // sensor that exists has its library stopped before it goes.
    LocationSensor* sensor = LocationSensor::instance();
    if (sensor == nullptr) {
        return;
    }
    try {
        FixRecord& fix = sensor->fix();
        handOver(*sensor, fix, fix.extractSentences(widened(text)));
    } catch (const std::bad_alloc&) {
        // The delivery is lost; the next one is framed afresh.
        TRACE_ERROR(TraceUnit::Sensor, 23);
    }
}

}  // namespace torven
