#include "sensor/SentenceCallback.h"

#include "sensor/LocationSensor.h"

#include "driver/Tracing.h"

#include <platform/CriticalSection.h>
#include <platform/Kernel.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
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

// A delivery as wide text. Deliveries are a sentence or a few, and ASCII, which
// every ANSI code page takes as it is: those are widened byte by byte into a buffer
// on the stack. Anything longer, or with other bytes, is converted onto the heap.
class WideDelivery {
public:
    std::wstring_view widen(const char* text) {
        if (text == nullptr || *text == '\0') {
            return {};
        }
        const std::size_t length = std::strlen(text);
        if (length <= capacity) {
            // The test first, then the copy: each loop on its own runs many
            // characters at a time.
            const auto* const bytes = reinterpret_cast<const unsigned char*>(text);
            unsigned any = 0;
            for (std::size_t i = 0; i < length; ++i) {
                any |= bytes[i];
            }
            if (any < 0x80) {
                wchar_t* const out = local;
                for (std::size_t i = 0; i < length; ++i) {
                    out[i] = static_cast<wchar_t>(bytes[i]);
                }
                return {local, length};
            }
        }
        heap = widened(text);
        return heap;
    }

private:
    static constexpr std::size_t capacity = 1024;
    wchar_t local[capacity];
    std::wstring heap;
};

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

// Copies the fields of a sentence's kind under fixLock and hands them to that
// kind's update once the lock is given back: the update takes objectLock.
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
        std::vector<double> prns = takePrnList();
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
    if (sensor == nullptr) {
        return;
    }
    try {
        FixRecord& fix = sensor->fix();
        WideDelivery wide;
        // Piece by piece, so that every sentence the delivery completes reaches its
        // update, not only the last: what is published must not depend on where the
        // library cut the text. A sentence is completed by its line feed or by the
        // "$" of the next one, so a piece that ends at the first of them completes
        // at most one; with nothing held over, the first "$" completes nothing.
        // Framing the pieces one by one leaves the record as framing them together
        // would.
        constexpr auto npos = std::wstring_view::npos;
        std::wstring_view rest = wide.widen(text);
        while (!rest.empty()) {
            std::size_t from = 0;
            if (fix.pendingText.empty()) {
                const std::size_t start = rest.find(L'$');
                from = start == npos ? rest.size() : start + 1;
            }
            // Two searches for one character each are vectorised; one for either
            // of two is not.
            const std::size_t lineFeed = rest.find(L'\n', from);
            const std::size_t start =
                rest.substr(0, lineFeed == npos ? rest.size() : lineFeed).find(L'$', from);
            const std::size_t end = start != npos ? start : lineFeed;
            const std::size_t length = end == npos ? rest.size() : end + 1;
            if (from == 1 && start == npos && lineFeed != npos) {
                // Nothing held over, a "$" first and its line feed before any other
                // "$": the piece is one whole sentence, which framing would hand to
                // the parser as it is and keep nothing of.
                handOver(*sensor, fix, fix.parseSentence(rest.substr(0, lineFeed)));
            } else {
                handOver(*sensor, fix, fix.extractSentences(rest.substr(0, length)));
            }
            rest.remove_prefix(length);
        }
    } catch (const std::bad_alloc&) {
        // The rest of the delivery is lost; the next one is framed afresh.
        TRACE_ERROR(TraceUnit::Sensor, 23);
    }
}

}  // namespace torven
