// Framing, checksum and dispatch: deliveries become sentences, sentences with a
// good checksum and a known tag go to their parser.
#include "nmea/FixRecord.h"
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
#include <vector>

namespace torven {
namespace {

constexpr auto npos = std::string_view::npos;

struct SentenceTag {
    SentenceKind kind;
    std::wstring_view tag;
    void (*parse)(FixRecord&, std::string_view body) noexcept;  // null: nothing to store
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

// A tag's characters packed into one number, eight bits each, as a sentence's
// bytes are packed to compare with it.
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

const SentenceTag* findTag(std::string_view tag) noexcept {
    if (tag.size() != tagLength) {
        return nullptr;
    }
    std::uint64_t packed = 0;
    for (std::size_t i = 0; i < tagLength; ++i) {
        packed = packed << 8 | static_cast<unsigned char>(tag[i]);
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
bool isWhiteSpace(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int hexDigit(char c) noexcept {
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

// The first line feed or "$" of text from at up to end, or npos. Sixteen bytes at
// a time where the processor has the instructions for it: the room the text lies
// in reaches scanSlack bytes past end, whatever they hold.
std::size_t nextMark(const char* text, std::size_t at, std::size_t end) noexcept {
#if defined(__SSE2__)
    static_assert(FixRecord::scanSlack >= 16);
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i dollar = _mm_set1_epi8('$');
    for (; at < end; at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
        const auto marks = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(block, lineFeed), _mm_cmpeq_epi8(block, dollar))));
        if (marks != 0) {
            const std::size_t found = at + static_cast<std::size_t>(__builtin_ctz(marks));
            return found < end ? found : npos;
        }
    }
#else
    for (; at < end; ++at) {
        if (text[at] == '\n' || text[at] == '$') {
            return at;
        }
    }
#endif
    return npos;
}

// Copies size bytes in words that may overlap, sixteen bytes a word where the
// processor has the instructions for it, and without a call: most deliveries cut
// short hold none of what ends a sentence, and their framing is then no more than
// this and the search.
void copyBytes(char* to, const char* from, std::size_t size) noexcept {
    const auto inTwo = [to, from, size](auto word) {
        constexpr std::size_t width = sizeof word;
        std::memcpy(&word, from, width);
        std::memcpy(to, &word, width);
        std::memcpy(&word, from + size - width, width);
        std::memcpy(to + size - width, &word, width);
    };
#if defined(__SSE2__)
    if (size >= 16) {
        const auto copy16 = [to, from](std::size_t at) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at)));
        };
        for (std::size_t at = 0; at + 16 < size; at += 16) {
            copy16(at);
        }
        copy16(size - 16);
        return;
    }
#else
    if (size > 16) {
        std::memcpy(to, from, size);
        return;
    }
#endif
    if (size >= 8) {
        inTwo(std::uint64_t{});
    } else if (size >= 4) {
        inTwo(std::uint32_t{});
    } else {
        for (std::size_t i = 0; i < size; ++i) {
            to[i] = from[i];
        }
    }
}

// The XOR of the bytes from first up to, not including, end. Sixteen at a time
// where the processor has the instructions for it: the bytes past the last whole
// sixteen come from the sixteen that end at end, those counted already masked off.
unsigned xorOfBytes(const unsigned char* bytes, std::size_t first, std::size_t end) noexcept {
    std::size_t at = first;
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
    unsigned char computed = 0;
    for (; at < end; ++at) {
        computed ^= bytes[at];
    }
    return computed;
}

// The two hexadecimal digits after the star at star, between white space, against
// computed, the XOR of the bytes between "$" and that star.
bool checkSum(std::string_view text, std::size_t star, unsigned computed) noexcept {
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

// The checksum of a sentence in the thread's ANSI code page.
bool checkBytes(std::string_view sentence) noexcept {
    const std::size_t star = sentence.rfind('*');
    if (star == npos) {
        return false;
    }
    const auto* const bytes = reinterpret_cast<const unsigned char*>(sentence.data());
    return checkSum(sentence, star, xorOfBytes(bytes, 1, star));
}

// 8-bit text as wide text for a trace, in the thread's ANSI code page; empty when
// there is no room for it.
std::wstring traceText(std::string_view bytes) noexcept {
    try {
        std::wstring wide(bytes.size(), L'\0');
        const int length = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        const int characters = length == 0 ? 0
                                           : MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(),
                                                                 length, wide.data(), length);
        wide.resize(characters > 0 ? static_cast<std::size_t>(characters) : 0);
        return wide;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace

bool verifyChecksum(std::wstring_view sentence) noexcept {
    AnsiText ansi;
    return ansi.convert(sentence) && verifyAnsiChecksum(ansi.view());
}

bool verifyAnsiChecksum(std::string_view sentence) noexcept {
    return checkBytes(sentence);
}

SentenceKind FixRecord::parseSentence(std::wstring_view sentence, SentenceSink* sink) noexcept {
    AnsiText ansi;
    if (!ansi.convert(sentence)) {
        return SentenceKind::NoSentence;
    }
    return parseBytes(ansi.view(), sink);
}

SentenceKind FixRecord::parseBytes(std::string_view sentence, SentenceSink* sink) noexcept {
    TRACE_INFO(TraceUnit::SentenceParsing, 10, traceText(sentence));
    if (!checkBytes(sentence)) {
        return SentenceKind::NoSentence;
    }
    // Every tag is six characters long and holds no ",": a sentence whose first ","
    // is not its seventh character has none of them.
    constexpr std::size_t comma = tagLength;
    if (sentence.size() <= comma || sentence[comma] != ',') {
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

SentenceKind FixRecord::completed(std::string_view sentence, bool byLineFeed, SentenceKind last,
                                  SentenceSink* sink) noexcept {
    if (byLineFeed) {
        return parseBytes(sentence, sink);
    }
    // No sentence holds a "$", so one that comes first begins the next sentence:
    // this one's line ended in a carriage return alone, up to that carriage return,
    // or, without one, it was cut off and is dropped.
    const std::size_t carriageReturn = sentence.find('\r');
    if (carriageReturn == npos) {
        TRACE_INFO(TraceUnit::SentenceParsing, 14, traceText(sentence));
        return last;
    }
    return parseBytes(sentence.substr(0, carriageReturn + 1), sink);
}

SentenceKind FixRecord::extractSentences(std::wstring_view text, SentenceSink* sink) noexcept {
    AnsiText ansi;
    if (!ansi.convert(text)) {
        return SentenceKind::NoSentence;
    }
    return extractSentences(ansi.view(), sink);
}

SentenceKind FixRecord::extractSentences(std::string_view text, SentenceSink* sink) noexcept {
    // The delivery goes on after the held-over start, which holds no line feed and
    // no "$" but its first: the search for the end of that sentence starts at the
    // delivery.
    const std::size_t held = pendingLength;
    const std::size_t end = held + text.size();
    if (text.empty()) {
        return SentenceKind::NoSentence;
    }
    if (assembly.size() < end + scanSlack) {
        return extractInNewRoom(text, sink);
    }
    char* const room = assembly.data();
    copyBytes(room + held, text.data(), text.size());
    const std::size_t mark = nextMark(room, held, end);
    if (mark == npos && held != 0 && end <= pendingTextLimit) {
        // Nothing ends the sentence held over: it grows by the delivery.
        pendingLength = end;
        return SentenceKind::NoSentence;
    }
    return frame(held != 0 ? 0 : npos, mark, end, sink);
}

SentenceKind FixRecord::extractInNewRoom(std::string_view text, SentenceSink* sink) noexcept {
    try {
        assembly.resize(pendingLength + text.size() + scanSlack);
    } catch (const std::bad_alloc&) {
        // What was held is lost with the delivery, and framing starts again at the
        // next "$".
        TRACE_ERROR(TraceUnit::SentenceParsing, 13);
        pendingLength = 0;
        return SentenceKind::NoSentence;
    }
    return extractSentences(text, sink);
}

SentenceKind FixRecord::frame(std::size_t start, std::size_t mark, std::size_t end,
                              SentenceSink* sink) noexcept {
    const char* const room = assembly.data();
    SentenceKind result = SentenceKind::NoSentence;
    // start is the "$" of the sentence being framed, or npos; mark the first line
    // feed or "$" after it.
    while (mark != npos) {
        if (start != npos) {
            result = completed(std::string_view(room + start, mark - start),
                               room[mark] == '\n', result, sink);
        }
        // A line feed starts nothing; a "$" starts the next sentence.
        start = room[mark] == '$' ? mark : npos;
        mark = nextMark(room, mark + 1, end);
    }
    pendingLength = 0;
    if (start != npos) {
        // Kept for the next delivery. A start that would grow past the limit is a
        // source that never ends its sentences: dropped, and framing picks up again
        // at the next "$".
        const std::size_t length = end - start;
        if (length > pendingTextLimit) {
            TRACE_ERROR(TraceUnit::SentenceParsing, 12, static_cast<LONG>(length));
        } else {
            if (start != 0) {
                std::memmove(assembly.data(), room + start, length);
            }
            pendingLength = length;
        }
    }
    // The room of a delivery far longer than any held over is not kept.
    if (assembly.size() > keptAssembly) {
        assembly.resize(pendingTextLimit + scanSlack);
        assembly.shrink_to_fit();
    }
    return result;
}

}  // namespace torven
