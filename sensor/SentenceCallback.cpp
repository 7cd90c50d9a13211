#include "sensor/SentenceCallback.h"

#include "sensor/LocationSensor.h"

#include "driver/Tracing.h"

#include <platform/CriticalSection.h>
#include <platform/Kernel.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace torven {
namespace {

// True when every byte is ASCII; then out holds them, one wide character each.
// Sixteen bytes at a time where the processor has the instructions for it (eight or
// four for a shorter delivery), the last ones overlapping those before, so that no
// byte is left to a slower loop.
bool widenAscii(const unsigned char* bytes, std::size_t length, wchar_t* out) noexcept {
#if defined(__SSE2__)
    static_assert(sizeof(wchar_t) == 4 || sizeof(wchar_t) == 2);
    if (length >= 16) {
        const auto load = [bytes](std::size_t at) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        };
        __m128i high = load(length - 16);
        for (std::size_t at = 0; at + 16 <= length; at += 16) {
            high = _mm_or_si128(high, load(at));
        }
        if (_mm_movemask_epi8(high) != 0) {
            return false;
        }
        const __m128i zero = _mm_setzero_si128();
        const auto widen16 = [&](std::size_t at) {
            const __m128i part = load(at);
            const __m128i low = _mm_unpacklo_epi8(part, zero);
            const __m128i upper = _mm_unpackhi_epi8(part, zero);
            auto* const to = reinterpret_cast<__m128i*>(out + at);
            if constexpr (sizeof(wchar_t) == 4) {
                _mm_storeu_si128(to, _mm_unpacklo_epi16(low, zero));
                _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(low, zero));
                _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(upper, zero));
                _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(upper, zero));
            } else {
                _mm_storeu_si128(to, low);
                _mm_storeu_si128(to + 1, upper);
            }
        };
        for (std::size_t at = 0; at + 16 <= length; at += 16) {
            widen16(at);
        }
        widen16(length - 16);
        return true;
    }
    // A delivery cut short: eight or four bytes at a time, the same way.
    for (const std::size_t step : {std::size_t{8}, std::size_t{4}}) {
        if (length < step) {
            continue;
        }
        const auto load = [bytes, step](std::size_t at) {
            if (step == 8) {
                return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + at));
            }
            std::int32_t four = 0;
            std::memcpy(&four, bytes + at, sizeof four);
            return _mm_cvtsi32_si128(four);
        };
        const __m128i first = load(0);
        const __m128i last = load(length - step);
        if (_mm_movemask_epi8(_mm_or_si128(first, last)) != 0) {
            return false;
        }
        const __m128i zero = _mm_setzero_si128();
        const auto widen = [&](const __m128i part, std::size_t at) {
            const __m128i low = _mm_unpacklo_epi8(part, zero);
            if constexpr (sizeof(wchar_t) == 4) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
                                 _mm_unpacklo_epi16(low, zero));
                if (step == 8) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at + 4),
                                     _mm_unpackhi_epi16(low, zero));
                }
            } else if (step == 8) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), low);
            } else {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at), low);
            }
        };
        widen(first, 0);
        widen(last, length - step);
        return true;
    }
#endif
    // Widened whatever they are: text that is not ASCII is converted over them.
    unsigned char any = 0;
    for (std::size_t i = 0; i < length; ++i) {
        any |= bytes[i];
        out[i] = static_cast<wchar_t>(bytes[i]);
    }
    return any < 0x80;
}

// The delivery as wide text, in the thread's ANSI code page, one wide character per
// byte when it is ASCII, as every ANSI code page takes ASCII. Its room is used only
// under the delivery lock, which lets one delivery in at a time, and is kept from
// one delivery to the next: the widening allocates only for a delivery longer than
// any before it, and room past keptWide is given back. May throw std::bad_alloc.
constexpr std::size_t keptWide = 64 * 1024;
std::vector<wchar_t> wideRoom;

struct Widened {
    std::wstring_view text;
    bool ascii = false;  // then text is the delivery, byte for character
};

Widened widened(const char* text) {
    const std::size_t length = std::strlen(text);
    if (wideRoom.size() < length) {
        wideRoom.resize(length);
    }
    if (widenAscii(reinterpret_cast<const unsigned char*>(text), length, wideRoom.data())) {
        return {{wideRoom.data(), length}, true};
    }
    const int bytes = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
    const int characters =
        MultiByteToWideChar(CP_THREAD_ACP, 0, text, bytes, wideRoom.data(), bytes);
    return {{wideRoom.data(), characters > 0 ? static_cast<std::size_t>(characters) : 0}, false};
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
        const Widened wide = widened(text);
        sensor->fix().extractSentences(wide.text, &handOver, wide.ascii ? text : nullptr);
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
