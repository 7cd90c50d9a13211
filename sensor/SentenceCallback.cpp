#include "sensor/SentenceCallback.h"

#include "sensor/LocationSensor.h"

#include "driver/Tracing.h"

#include <platform/CriticalSection.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace torven {
namespace {

// The storage of the last GSA's PRN list, kept so that the next one's copy needs no
// allocation. The update the list is handed to gives it back (keepPrnList). Room for
// a whole GSA list is made once; a larger list someone else handed back is kept up
// to a bound.
constexpr std::size_t sparePrnBound = 64;
CriticalSection spareLock;
std::vector<double> sparePrns;

// May throw std::bad_alloc for the room.
std::vector<double> takePrnList() {
    std::vector<double> list;
    {
        CriticalSectionLock hold(spareLock);
        list.swap(sparePrns);
    }
    list.reserve(FixRecord::maxUsedPrns);
    return list;
}

// Hands the quantities each sentence's kind carries to that kind's update, which
// takes objectLock: as the parse left them, or for GSA through snapshotSatellites.
class HandOver final : public SentenceSink {
public:
    explicit HandOver(LocationSensor& sensor) noexcept : sensor_(sensor) {}

    void parsed(SentenceKind kind, const FixValues& v) noexcept override {
        switch (kind) {
        case SentenceKind::GGA:
            sensor_.updateFromGga(v.latitude, v.longitude, v.altitude, v.fixQuality,
                                  v.satellitesUsed, v.utcTime, v.hdop, v.geoidSeparation);
            break;
        case SentenceKind::VTG:
            sensor_.updateFromVtg(v.trueCourse, v.speedKnots, v.magneticCourse);
            break;
        case SentenceKind::RMC:
            sensor_.updateFromRmc(v.latitude, v.longitude, v.trueCourse, v.speedKnots,
                                  v.utcTime);
            break;
        case SentenceKind::GLL:
            sensor_.updateFromGll(v.latitude, v.longitude, v.utcTime);
            break;
        case SentenceKind::PZXFI:
            sensor_.updateFromPzxfi(v.latitude, v.longitude, v.altitude, v.utcTime,
                                    v.errorRadius);
            break;
        case SentenceKind::GSA:
            handOverGsa();
            break;
        case SentenceKind::GSV:
        case SentenceKind::NoSentence:
            break;
        }
    }

private:
    void handOverGsa() noexcept {
        try {
            double hdop = NoValue, pdop = NoValue, vdop = NoValue;
            std::int32_t fixType = NoValueInteger;
            std::vector<double> prns = takePrnList();
            sensor_.fix().snapshotSatellites(hdop, fixType, pdop, vdop, prns);
            sensor_.updateFromGsa(hdop, fixType, pdop, vdop, std::move(prns));
        } catch (const std::bad_alloc&) {
            // This GSA's update is lost; the record holds its values for the next.
            TRACE_ERROR(TraceUnit::Sensor, 23);
        }
    }

    LocationSensor& sensor_;
};

}  // namespace

void keepPrnList(std::vector<double>&& list) noexcept {
    list.clear();
    if (list.capacity() > sparePrnBound) {
        return;
    }
    CriticalSectionLock hold(spareLock);
    if (list.capacity() > sparePrns.capacity()) {
        sparePrns.swap(list);
    }
}

void onNmeaSentence(const char* text) noexcept {
    // Null before hardware preparation made the sensor and after it is gone. The
    // sensor found stays alive until the delivery is done with it.
    const LocationSensor::Delivery delivery;
    LocationSensor* const sensor = delivery.sensor();
    if (sensor == nullptr || text == nullptr || *text == '\0') {
        return;
    }
    // Every sentence the delivery completes reaches its update, not only the last:
    // what is published must not depend on where the library cut the text.
    HandOver handOver(*sensor);
    sensor->fix().extractSentences(std::string_view(text, std::strlen(text)), &handOver);
}

}  // namespace torven
