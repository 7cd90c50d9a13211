#include "sensor/SentenceCallback.h"

#include "sensor/LocationSensor.h"

#include "driver/Tracing.h"
#include "nmea/AsciiText.h"

#include <platform/CriticalSection.h>
#include <platform/Kernel.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace torven {
namespace {

// A delivery that is not ASCII as wide text, in the thread's ANSI code page. Its
// room is used only under the delivery lock, which lets one delivery in at a time,
// and is kept from one delivery to the next: the widening allocates only for a
// delivery longer than any before it, and room past keptWide is given back. May
// throw std::bad_alloc.
constexpr std::size_t keptWide = 64 * 1024;
std::vector<wchar_t> wideRoom;

std::wstring_view widened(const char* text, std::size_t length) {
    if (wideRoom.size() < length) {
        wideRoom.resize(length);
    }
    const int bytes = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
    const int characters =
        MultiByteToWideChar(CP_THREAD_ACP, 0, text, bytes, wideRoom.data(), bytes);
    return {wideRoom.data(), characters > 0 ? static_cast<std::size_t>(characters) : 0};
}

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
    try {
        // Every sentence the delivery completes reaches its update, not only the
        // last: what is published must not depend on where the library cut the text.
        HandOver handOver(*sensor);
        const std::size_t length = std::strlen(text);
        // ASCII, the same in every ANSI code page, is framed on its bytes and
        // widened a sentence at a time.
        if (isAscii(text, length)) {
            sensor->fix().extractSentences(std::string_view(text, length), &handOver);
        } else {
            sensor->fix().extractSentences(widened(text, length), &handOver);
        }
    } catch (const std::bad_alloc&) {
        // No room for the wide text: the delivery is lost, and what was held over
        // is framed with the next.
        TRACE_ERROR(TraceUnit::Sensor, 23);
    }
    if (wideRoom.size() > keptWide) {
        std::vector<wchar_t>().swap(wideRoom);
    }
}

}  // namespace torven
