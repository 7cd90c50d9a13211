#include "sensor/SentenceCallback.h"

#include "sensor/LocationSensor.h"

#include "driver/Tracing.h"

#include <platform/CriticalSection.h>
#include <platform/Kernel.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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

// True when every byte is ASCII; then out holds them, one wide character each.
// Sixteen bytes at a time where the processor has the instructions for it, the last
// sixteen overlapping the ones before, so that no byte is left to a slower loop.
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
#endif
    unsigned char any = 0;
    for (std::size_t i = 0; i < length; ++i) {
        any |= bytes[i];
    }
    if (any >= 0x80) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = static_cast<wchar_t>(bytes[i]);
    }
    return true;
}

// The XOR of the bytes from first up to, not including, end. Sixteen at a time
// where the processor has the instructions for it: the bytes past the last whole
// sixteen come from the sixteen that end at end, those counted already masked off.
unsigned xorOfBytes(const unsigned char* bytes, std::size_t first, std::size_t end) noexcept {
    std::size_t at = first;
    unsigned char computed = 0;
#if defined(__SSE2__)
    if (end >= first + 16) {
        const auto load = [](const unsigned char* from) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        };
        __m128i sum = _mm_setzero_si128();
        for (; at + 16 <= end; at += 16) {
            sum = _mm_xor_si128(sum, load(bytes + at));
        }
        // The last (end - at) bytes of the sixteen ending at end are new.
        alignas(16) static const unsigned char tailMasks[32] = {
            0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
            0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const __m128i mask = load(tailMasks + (end - at));
        sum = _mm_xor_si128(sum, _mm_and_si128(mask, load(bytes + end - 16)));
        sum = _mm_xor_si128(sum, _mm_srli_si128(sum, 8));
        sum = _mm_xor_si128(sum, _mm_srli_si128(sum, 4));
        sum = _mm_xor_si128(sum, _mm_srli_si128(sum, 2));
        sum = _mm_xor_si128(sum, _mm_srli_si128(sum, 1));
        return static_cast<unsigned>(_mm_cvtsi128_si32(sum)) & 0xFFu;
    }
#endif
    for (; at < end; ++at) {
        computed ^= bytes[at];
    }
    return computed;
}

// A delivery as wide text. Deliveries are a sentence or a few, and ASCII, which
// every ANSI code page takes as it is: those are widened byte by byte into a buffer
// on the stack. Anything longer, or with other bytes, is converted onto the heap.
class WideDelivery {
public:
    // True when the last text widened was ASCII, widened where it lies.
    bool ascii() const noexcept { return ascii_; }

    std::wstring_view widen(const char* text) {
        ascii_ = false;
        if (text == nullptr || *text == '\0') {
            return {};
        }
        const std::size_t length = std::strlen(text);
        if (length <= capacity &&
            widenAscii(reinterpret_cast<const unsigned char*>(text), length, local)) {
            ascii_ = true;
            return {local, length};
        }
        heap = widened(text);
        return heap;
    }

private:
    static constexpr std::size_t capacity = 1024;
    wchar_t local[capacity];
    std::wstring heap;
    bool ascii_ = false;
};

// The first line of an ASCII delivery when it is one whole sentence: a "$" first,
// its line feed before any other "$". Its checksum's XOR is worked out here on the
// 8-bit text, many characters at a time, so that the parser need not pass over it
// again. False, with nothing found, otherwise.
struct WholeSentence {
    std::size_t lineFeed = 0;
    std::size_t star = std::wstring_view::npos;  // its last "*"
    unsigned computed = 0;  // the XOR between "$" and that star
};

bool wholeFirstSentence(const char* text, std::size_t length, WholeSentence& found) noexcept {
    if (length == 0 || text[0] != '$') {
        return false;
    }
    const auto* const lineFeed = static_cast<const char*>(std::memchr(text, '\n', length));
    if (lineFeed == nullptr ||
        std::memchr(text + 1, '$', static_cast<std::size_t>(lineFeed - text - 1)) != nullptr) {
        return false;
    }
    found.lineFeed = static_cast<std::size_t>(lineFeed - text);
    std::size_t afterStar = found.lineFeed;
    while (afterStar > 0 && text[afterStar - 1] != '*') {
        --afterStar;
    }
    found.star = afterStar > 0 ? afterStar - 1 : std::wstring_view::npos;
    const auto* const bytes = reinterpret_cast<const unsigned char*>(text);
    const std::size_t summed = afterStar > 0 ? afterStar - 1 : 0;
    found.computed = xorOfBytes(bytes, 1, summed);
    return true;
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

// Hands the quantities a sentence's kind carries to that kind's update, which takes
// objectLock: from copied, as the parse left them, or else copied here under
// fixLock, which is given back first.
void handOver(LocationSensor& sensor, FixRecord& fix, SentenceKind kind,
              const FixValues* copied = nullptr) {
    if (kind == SentenceKind::GSV || kind == SentenceKind::NoSentence) {
        return;
    }
    if (kind == SentenceKind::GSA) {
        double hdop = NoValue, pdop = NoValue, vdop = NoValue;
        std::int32_t fixType = NoValueInteger;
        std::vector<double> prns = takePrnList();
        fix.snapshotSatellites(hdop, fixType, pdop, vdop, prns);
        sensor.updateFromGsa(hdop, fixType, pdop, vdop, std::move(prns));
        return;
    }
    FixValues v;
    if (copied != nullptr) {
        v = *copied;
    } else {
        CriticalSectionLock hold(fix.fixLock);
        v = FixValues{fix.latitude,    fix.longitude,      fix.altitude, fix.trueCourse,
                      fix.speedKnots,  fix.utcTime,        fix.hdop,     fix.geoidSeparation,
                      fix.errorRadius, fix.magneticCourse, fix.pdop,     fix.vdop,
                      fix.fixQuality,  fix.fixType,        fix.satellitesUsed};
    }
    switch (kind) {
    case SentenceKind::GGA:
        sensor.updateFromGga(v.latitude, v.longitude, v.altitude, v.fixQuality,
                             v.satellitesUsed, v.utcTime, v.hdop, v.geoidSeparation);
        break;
    case SentenceKind::VTG:
        sensor.updateFromVtg(v.trueCourse, v.speedKnots, v.magneticCourse);
        break;
    case SentenceKind::RMC:
        sensor.updateFromRmc(v.latitude, v.longitude, v.trueCourse, v.speedKnots, v.utcTime);
        break;
    case SentenceKind::GLL:
        sensor.updateFromGll(v.latitude, v.longitude, v.utcTime);
        break;
    case SentenceKind::PZXFI:
        sensor.updateFromPzxfi(v.latitude, v.longitude, v.altitude, v.utcTime, v.errorRadius);
        break;
    case SentenceKind::GSA:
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
        WholeSentence first;
        if (wide.ascii() && fix.pendingText.empty() &&
            wholeFirstSentence(text, rest.size(), first)) {
            // Nothing held over and a whole sentence first, as a delivery is as a
            // rule: framing would hand it to the parser as it is and keep nothing.
            FixValues parsed{};
            const SentenceKind kind = fix.parseAsciiSentence(
                rest.substr(0, first.lineFeed), first.star, first.computed, &parsed);
            handOver(*sensor, fix, kind, &parsed);
            rest.remove_prefix(first.lineFeed + 1);
        }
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
