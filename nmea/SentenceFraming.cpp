// Framing, checksum and dispatch: deliveries become sentences, sentences with a
// good checksum and a known tag go to their parser.
#include "nmea/FixRecord.h"
#include "nmea/AsciiText.h"
#include "nmea/SentenceParsers.h"

#include "driver/Tracing.h"

#include <platform/Kernel.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <iterator>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace torven {
namespace {

constexpr auto npos = std::wstring_view::npos;

struct SentenceTag {
    SentenceKind kind;
    std::wstring_view tag;
    void (*parse)(FixRecord&, std::wstring_view body) noexcept;  // null: nothing to store
};

// Only the GPS talker is recognised, and the modem's own sentence. Compared in
// this order, whole and case-sensitive.
constexpr SentenceTag sentenceTags[] = {
    {SentenceKind::GGA, L"$GPGGA", parseGga},
    {SentenceKind::VTG, L"$GPVTG", parseVtg},
    {SentenceKind::RMC, L"$GPRMC", parseRmc},
    {SentenceKind::GLL, L"$GPGLL", parseGll},
    {SentenceKind::GSA, L"$GPGSA", parseGsa},
    {SentenceKind::GSV, L"$GPGSV", nullptr},
    {SentenceKind::PZXFI, L"$PZXFI", parsePzxfi},
};

// Every tag has the same length, so most sentences are told apart by that alone.
constexpr std::size_t tagLength = 6;
static_assert([] {
    for (const SentenceTag& row : sentenceTags) {
        if (row.tag.size() != tagLength) {
            return false;
        }
    }
    return true;
}());

// A tag's characters packed into one number, eight bits each: tags of characters
// below 0x100 compare as their numbers do.
constexpr std::uint64_t packedTag(std::wstring_view tag) noexcept {
    std::uint64_t packed = 0;
    for (std::size_t i = 0; i < tagLength; ++i) {
        packed = packed << 8 | static_cast<std::uint64_t>(tag[i]);
    }
    return packed;
}

constexpr std::uint64_t packedTags[] = {
    packedTag(sentenceTags[0].tag), packedTag(sentenceTags[1].tag),
    packedTag(sentenceTags[2].tag), packedTag(sentenceTags[3].tag),
    packedTag(sentenceTags[4].tag), packedTag(sentenceTags[5].tag),
    packedTag(sentenceTags[6].tag),
};
static_assert(std::size(packedTags) == std::size(sentenceTags));

const SentenceTag* findTag(std::wstring_view tag) noexcept {
    if (tag.size() != tagLength) {
        return nullptr;
    }
    std::uint64_t packed = 0;
    unsigned long any = 0;
    for (std::size_t i = 0; i < tagLength; ++i) {
        const auto c = static_cast<unsigned long>(tag[i]);
        any |= c;
        packed = packed << 8 | c;
    }
    if (any > 0xFF) {
        return nullptr;
    }
    for (std::size_t row = 0; row < std::size(packedTags); ++row) {
        if (packed == packedTags[row]) {
            return &sentenceTags[row];
        }
    }
    return nullptr;
}

// Sentences are short; longer text takes the heap.
class AnsiText {
public:
    bool convert(std::wstring_view text) noexcept {
        if (text.empty() || text.size() > INT_MAX) {
            return false;
        }
        const int wideLength = static_cast<int>(text.size());
        length = WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), wideLength, local,
                                     sizeof(local), nullptr, nullptr);
        if (length > 0) {
            bytes = local;
            return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            return false;
        }
        const int needed =
            WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), wideLength, nullptr, 0, nullptr, nullptr);
        try {
            heap.resize(static_cast<std::size_t>(needed));
        } catch (const std::bad_alloc&) {
            return false;
        }
        length = WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), wideLength, heap.data(),
                                     needed, nullptr, nullptr);
        bytes = heap.data();
        return length > 0;
    }

    std::string_view view() const noexcept {
        return {bytes, static_cast<std::size_t>(length)};
    }

private:
    char local[256];
    std::string heap;
    const char* bytes = local;
    int length = 0;
};

// A space, or one of the five from tab to carriage return, which are consecutive.
template <typename Char>
bool isWhiteSpace(Char c) noexcept {
    return c == Char(' ') || (c >= Char('\t') && c <= Char('\r'));
}

template <typename Char>
int hexDigit(Char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The first line feed or "$" of text from position from on, or npos. Two searches
// for one character each are vectorised; one for either of two is not.
std::size_t lineFeedOrStart(std::wstring_view text, std::size_t from) noexcept {
    const std::size_t lineFeed = text.find(L'\n', from);
    const std::size_t start =
        text.substr(0, lineFeed == npos ? text.size() : lineFeed).find(L'$', from);
    return start != npos ? start : lineFeed;
}

// The same over 8-bit text of size bytes.
std::size_t lineFeedOrStart(const char* text, std::size_t size, std::size_t from) noexcept {
    const auto* const lineFeed =
        static_cast<const char*>(std::memchr(text + from, '\n', size - from));
    const std::size_t before = lineFeed == nullptr ? size : static_cast<std::size_t>(lineFeed - text);
    const auto* const start = static_cast<const char*>(std::memchr(text + from, '$', before - from));
    return start != nullptr ? static_cast<std::size_t>(start - text)
           : lineFeed != nullptr ? before
                                 : npos;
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

// The first "$" of text, or npos.
std::size_t findStart(std::string_view text) noexcept {
    return text.find('$');
}

std::size_t findStart(std::wstring_view text) noexcept {
    return text.find(L'$');
}

std::size_t lineFeedOrStart(std::string_view text, std::size_t from) noexcept {
    return lineFeedOrStart(text.data(), text.size(), from);
}

// Appends tail to a held-over start: bytes to its bytes, wide text to its wide
// text, and ASCII bytes to its wide text one character a byte.
template <typename Held, typename Char>
void appendTail(Held& held, std::basic_string_view<Char> tail) {
    static_assert(sizeof(typename Held::value_type) >= sizeof(Char));
    if constexpr (std::is_same_v<typename Held::value_type, Char>) {
        held.append(tail);
    } else {
        const std::size_t at = held.size();
        held.resize(at + tail.size());
        for (std::size_t i = 0; i < tail.size(); ++i) {
            held[at + i] = static_cast<unsigned char>(tail[i]);
        }
    }
}

// Keeps the start of an unfinished sentence for the next delivery, after what is
// held already; all of it holds no "$" but its first, which would have ended it.
// Text that would grow past the limit is a source that never ends its sentences:
// drop it and pick up again at the next "$". The room is kept for the next start.
template <typename Held, typename Char>
void holdOver(Held& pending, std::basic_string_view<Char> tail) {
    const std::size_t held = pending.size() + tail.size();
    if (held > FixRecord::pendingTextLimit) {
        TRACE_ERROR(TraceUnit::SentenceParsing, 12, static_cast<LONG>(held));
        pending.clear();
        return;
    }
    appendTail(pending, tail);
}

// A held-over start done with; the room of one far longer than any held over is
// not kept.
template <typename Held>
void emptied(Held& held) noexcept {
    held.clear();
    if (held.capacity() > 2 * FixRecord::pendingTextLimit) {
        Held().swap(held);
    }
}

// The end of the check: the two hexadecimal digits after the star at star, between
// white space, against the XOR of the bytes between "$" and that star.
template <typename Char>
bool checkSum(std::basic_string_view<Char> text, std::size_t star, unsigned computed) noexcept {
    std::size_t first = star + 1;
    std::size_t last = text.size();
    while (first < last && isWhiteSpace(text[first])) {
        ++first;
    }
    while (last > first && isWhiteSpace(text[last - 1])) {
        --last;
    }
    if (last - first != 2) {
        return false;
    }
    const int high = hexDigit(text[first]);
    const int low = hexDigit(text[first + 1]);
    if (high < 0 || low < 0) {
        return false;
    }
    const unsigned received = static_cast<unsigned>(high * 16 + low);
    if (computed != received) {
        TRACE_INFO(TraceUnit::SentenceParsing, 11, static_cast<LONG>(computed),
                   static_cast<LONG>(received));
        return false;
    }
    return true;
}

// The check of a sentence of ASCII alone over its 8-bit text, as verifyChecksum
// makes it over the wide text.
bool checkAscii(std::string_view text) noexcept {
    std::size_t star = text.size();
    while (star > 0 && text[star - 1] != '*') {
        --star;
    }
    if (star == 0) {
        return false;
    }
    --star;
    const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
    return checkSum(text, star, star == 0 ? 0 : xorOfBytes(bytes, 1, star));
}

}  // namespace

// Every ANSI code page takes ASCII as it is, so a sentence of ASCII alone is checked
// on its wide text, the XOR and the test for ASCII in one pass; any other is
// converted first.
bool verifyChecksum(std::wstring_view sentence) noexcept {
    if (sentence.empty() || sentence.size() > INT_MAX) {
        return false;
    }
    const std::size_t star = sentence.rfind(L'*');
    const std::size_t summed = star == npos ? 0 : star;
    // 32-bit lanes, which the compiler runs several at a time: above 0x7F is
    // all the test for ASCII needs to see.
    const wchar_t* const text = sentence.data();
    unsigned any = static_cast<unsigned>(text[0]);
    unsigned computed = 0;
    for (std::size_t i = 1; i < summed; ++i) {
        const auto c = static_cast<unsigned>(text[i]);
        any |= c;
        computed ^= c;
    }
    for (std::size_t i = summed; i < sentence.size(); ++i) {
        any |= static_cast<unsigned>(text[i]);
    }
    if (any < 0x80) {
        return star != npos && checkSum(sentence, star, computed);
    }
    AnsiText ansi;
    if (!ansi.convert(sentence)) {
        return false;
    }
    return verifyAnsiChecksum(ansi.view());
}

bool verifyAnsiChecksum(std::string_view sentence) noexcept {
    const std::size_t star = sentence.rfind('*');
    if (sentence.empty() || star == std::string_view::npos) {
        return false;
    }
    unsigned computed = 0;
    for (std::size_t i = 1; i < star; ++i) {
        computed ^= static_cast<unsigned char>(sentence[i]);
    }
    return checkSum(sentence, star, computed);
}

SentenceKind FixRecord::parseSentence(std::wstring_view sentence, SentenceSink* sink,
                                      const char* ascii) noexcept {
    TRACE_INFO(TraceUnit::SentenceParsing, 10, sentence);
    const bool checked = ascii != nullptr ? checkAscii(std::string_view(ascii, sentence.size()))
                                          : verifyChecksum(sentence);
    if (!checked) {
        return SentenceKind::NoSentence;
    }
    return dispatch(sentence, sink);
}

SentenceKind FixRecord::dispatch(std::wstring_view sentence, SentenceSink* sink) noexcept {
    // Every tag is six characters long and holds no ",": a sentence whose first ","
    // is not its seventh character has none of them.
    constexpr std::size_t comma = tagLength;
    if (sentence.size() <= comma || sentence[comma] != L',') {
        return SentenceKind::NoSentence;
    }
    const SentenceTag* row = findTag(sentence.substr(0, comma));
    if (row == nullptr) {
        return SentenceKind::NoSentence;
    }
    if (row->parse == nullptr) {
        return row->kind;
    }
    FixValues values;
    {
        CriticalSectionLock lock(fixLock);
        row->parse(*this, sentence.substr(comma + 1));
        if (sink != nullptr) {
            values = FixValues{latitude,    longitude,      altitude, trueCourse,
                               speedKnots,  utcTime,        hdop,     geoidSeparation,
                               errorRadius, magneticCourse, pdop,     vdop,
                               fixQuality,  fixType,        satellitesUsed};
        }
    }
    if (sink != nullptr) {
        sink->parsed(row->kind, values);
    }
    return row->kind;
}

SentenceKind FixRecord::completed(std::wstring_view sentence, const char* ascii, bool byLineFeed,
                                  SentenceKind last, SentenceSink* sink) noexcept {
    if (byLineFeed) {
        return parseSentence(sentence, sink, ascii);
    }
    // No sentence holds a "$", so one that comes first begins the next sentence:
    // this one's line ended in a carriage return alone, up to that carriage return,
    // or, without one, it was cut off and is dropped.
    const std::size_t carriageReturn = sentence.find(L'\r');
    if (carriageReturn == npos) {
        TRACE_INFO(TraceUnit::SentenceParsing, 14, sentence);
        return last;
    }
    return parseSentence(sentence.substr(0, carriageReturn + 1), sink, ascii);
}

SentenceKind FixRecord::completed(std::string_view sentence, bool byLineFeed, SentenceKind last,
                                  SentenceSink* sink) {
    if (sentenceRoom.size() < sentence.size()) {
        sentenceRoom.resize(sentence.size());
    }
    widenAscii(sentence.data(), sentence.size(), sentenceRoom.data());
    const SentenceKind kind =
        completed(std::wstring_view(sentenceRoom.data(), sentence.size()), sentence.data(),
                  byLineFeed, last, sink);
    if (sentenceRoom.size() > 2 * pendingTextLimit) {
        std::vector<wchar_t>().swap(sentenceRoom);
    }
    return kind;
}

SentenceKind FixRecord::extractSentences(std::wstring_view text, SentenceSink* sink) noexcept {
    return frame(text, sink);
}

SentenceKind FixRecord::extractSentences(std::string_view ascii, SentenceSink* sink) noexcept {
    return frame(ascii, sink);
}

template <typename Char>
SentenceKind FixRecord::frame(std::basic_string_view<Char> text, SentenceSink* sink) noexcept {
    constexpr bool bytes = std::is_same_v<Char, char>;
    if (text.empty()) {
        return SentenceKind::NoSentence;
    }
    SentenceKind result = SentenceKind::NoSentence;
    // Bytes are held over as bytes unless wide text is held already.
    const auto holdOverTail = [this](std::basic_string_view<Char> tail) {
        if constexpr (bytes) {
            if (pendingText.empty()) {
                const std::size_t held = pendingByteCount + tail.size();
                if (held > pendingTextLimit) {
                    TRACE_ERROR(TraceUnit::SentenceParsing, 12, static_cast<LONG>(held));
                    pendingByteCount = 0;
                    return;
                }
                std::memcpy(pendingBytes + pendingByteCount, tail.data(), tail.size());
                pendingByteCount = held;
                return;
            }
        }
        holdOver(pendingText, tail);
    };
    try {
        if (pendingByteCount != 0) {
            // Held-over bytes go on as wide text, one character a byte, before text
            // that is not ASCII or when the end of their sentence would not fit.
            const bool fits = bytes && pendingByteCount + std::min(text.size(), pendingTextLimit) <=
                                           pendingTextLimit;
            if (!fits) {
                appendTail(pendingText, heldBytes());
                pendingByteCount = 0;
            }
        }
        if (pendingByteCount != 0 || !pendingText.empty()) {
            // The held-over start holds no line feed and no "$" but its first: the
            // delivery's first of either ends it.
            const std::size_t end = lineFeedOrStart(text, 0);
            if (end == npos) {
                holdOverTail(text);
                return result;
            }
            const bool byLineFeed = text[end] == Char('\n');
            if (pendingByteCount != 0) {
                if constexpr (bytes) {
                    std::memcpy(pendingBytes + pendingByteCount, text.data(), end);
                    pendingByteCount += end;
                    result = completed(heldBytes(), byLineFeed, result, sink);
                }
                pendingByteCount = 0;
            } else {
                appendTail(pendingText, text.substr(0, end));
                result = completed(std::wstring_view(pendingText), nullptr, byLineFeed, result, sink);
                emptied(pendingText);
            }
            text.remove_prefix(end);
        }
        // Deliveries normally end on a line feed, so nothing is held over and the
        // delivery is framed where it lies.
        while (!text.empty()) {
            const std::size_t start = text[0] == Char('$') ? 0 : findStart(text);
            if (start == npos) {
                break;
            }
            text.remove_prefix(start);
            const std::size_t end = lineFeedOrStart(text, 1);
            if (end == npos) {
                holdOverTail(text);
                break;
            }
            const bool byLineFeed = text[end] == Char('\n');
            if constexpr (bytes) {
                result = completed(text.substr(0, end), byLineFeed, result, sink);
            } else {
                result = completed(text.substr(0, end), nullptr, byLineFeed, result, sink);
            }
            // Past a line feed, which starts nothing; at a "$", which starts the next.
            text.remove_prefix(byLineFeed ? end + 1 : end);
        }
    } catch (const std::bad_alloc&) {
        // Out of memory for the held-over text or a sentence's wide room: what was
        // held is lost, and framing starts again at the next "$".
        TRACE_ERROR(TraceUnit::SentenceParsing, 13);
        pendingByteCount = 0;
        pendingText.clear();
    }
    return result;
}

}  // namespace torven
