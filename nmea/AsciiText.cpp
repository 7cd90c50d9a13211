#include "nmea/AsciiText.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torven {

bool isAscii(const char* text, std::size_t length) noexcept {
    const auto* const bytes = reinterpret_cast<const unsigned char*>(text);
    // Sixteen bytes at a time where the processor has the instructions for it, the
    // last sixteen overlapping those before; a shorter text eight or four at a time,
    // the same way.
#if defined(__SSE2__)
    if (length >= 16) {
        const auto load = [bytes](std::size_t at) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        };
        __m128i high = load(length - 16);
        for (std::size_t at = 0; at + 16 <= length; at += 16) {
            high = _mm_or_si128(high, load(at));
        }
        return _mm_movemask_epi8(high) == 0;
    }
#endif
    if (length >= 8) {
        std::uint64_t first = 0, last = 0;
        std::memcpy(&first, bytes, sizeof first);
        std::memcpy(&last, bytes + length - 8, sizeof last);
        return ((first | last) & 0x8080808080808080u) == 0;
    }
    if (length >= 4) {
        std::uint32_t first = 0, last = 0;
        std::memcpy(&first, bytes, sizeof first);
        std::memcpy(&last, bytes + length - 4, sizeof last);
        return ((first | last) & 0x80808080u) == 0;
    }
    unsigned char any = 0;
    for (std::size_t i = 0; i < length; ++i) {
        any |= bytes[i];
    }
    return any < 0x80;
}

// Sixteen bytes at a time where the processor has the instructions for it (eight or
// four for a shorter text), the last ones overlapping those before, so that no
// byte is left to a slower loop.
void widenAscii(const char* text, std::size_t length, wchar_t* out) noexcept {
    const auto* const bytes = reinterpret_cast<const unsigned char*>(text);
#if defined(__SSE2__)
    static_assert(sizeof(wchar_t) == 4 || sizeof(wchar_t) == 2);
    if (length >= 16) {
        const auto load = [bytes](std::size_t at) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        };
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
        return;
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
        return;
    }
#endif
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = static_cast<wchar_t>(bytes[i]);
    }
}

}  // namespace torven
