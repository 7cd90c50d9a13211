// Framing, checksum and dispatch: deliveries become sentences, sentences with a
// good checksum and a known tag go to their parser.
#include "nmea/FixRecord.h"
#include "nmea/SentenceParsers.h"

#include "driver/Tracing.h"

#include <platform/Kernel.h>

#include <climits>
#include <cstdint>
#include <iterator>
#include <new>
#include <string>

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
    for (std::size_t i = 0; i < tagLength; ++i) {
        if (static_cast<unsigned long>(tag[i]) > 0xFF) {
            return nullptr;
        }
    }
    const std::uint64_t packed = packedTag(tag);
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

template <typename Char>
bool isWhiteSpace(Char c) noexcept {
    return c == Char(' ') || c == Char('\t') || c == Char('\r') || c == Char('\n') ||
           c == Char('\v') || c == Char('\f');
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

// Keeps the start of an unfinished sentence for the next delivery. It holds no
// "$" but its first, which would have ended it. Text that would grow past the
// limit is a source that never ends its sentences: drop it and pick up again at
// the next "$".
void holdOver(std::wstring& pendingText, std::wstring_view tail) {
    if (tail.size() > FixRecord::pendingTextLimit) {
        TRACE_ERROR(TraceUnit::SentenceParsing, 12, static_cast<LONG>(tail.size()));
        tail = {};
    }
    pendingText.assign(tail);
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

// The check over the sentence as 8-bit text in the thread's ANSI code page.
bool checkAnsi(std::string_view text) noexcept {
    const std::size_t star = text.rfind('*');
    if (star == std::string_view::npos) {
        return false;
    }
    unsigned computed = 0;
    for (std::size_t i = 1; i < star; ++i) {
        computed ^= static_cast<unsigned char>(text[i]);
    }
    return checkSum(text, star, computed);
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
    return checkAnsi(ansi.view());
}

SentenceKind FixRecord::parseSentence(std::wstring_view sentence) noexcept {
    TRACE_INFO(TraceUnit::SentenceParsing, 10, sentence);
    if (!verifyChecksum(sentence)) {
        return SentenceKind::NoSentence;
    }
    return dispatch(sentence, nullptr);
}

SentenceKind FixRecord::parseAsciiSentence(std::wstring_view sentence, std::size_t star,
                                           unsigned computed, FixValues* copy) noexcept {
    TRACE_INFO(TraceUnit::SentenceParsing, 10, sentence);
    // As verifyChecksum decides for ASCII text.
    if (sentence.empty() || sentence.size() > INT_MAX || star == npos ||
        !checkSum(sentence, star, computed)) {
        return SentenceKind::NoSentence;
    }
    return dispatch(sentence, copy);
}

SentenceKind FixRecord::dispatch(std::wstring_view sentence, FixValues* copy) noexcept {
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
    if (row->parse != nullptr) {
        CriticalSectionLock lock(fixLock);
        row->parse(*this, sentence.substr(comma + 1));
        if (copy != nullptr) {
            *copy = FixValues{latitude,   longitude,      altitude, trueCourse,
                              speedKnots, utcTime,        hdop,     geoidSeparation,
                              errorRadius, magneticCourse, pdop,    vdop,
                              fixQuality, fixType,        satellitesUsed};
        }
    }
    return row->kind;
}

SentenceKind FixRecord::extractSentences(std::wstring_view text) noexcept {
    if (text.empty()) {
        return SentenceKind::NoSentence;
    }
    SentenceKind result = SentenceKind::NoSentence;
    try {
        // Deliveries normally end on a line feed, so the held-over text is empty
        // and the delivery is framed where it lies.
        std::wstring joined;
        std::wstring_view work = text;
        if (!pendingText.empty()) {
            joined = std::move(pendingText);
            pendingText.clear();
            joined.append(text);
            work = joined;
        }
        while (!work.empty()) {
            const std::size_t start = work.find(L'$');
            if (start == npos) {
                pendingText.clear();
                break;
            }
            work.remove_prefix(start);
            // A sentence ends at its line feed. No sentence holds a "$", so one that
            // comes first begins the next sentence: the text before it is a sentence
            // whose line ended in a carriage return alone, up to that carriage
            // return, or, without one, a sentence cut off, which is dropped.
            const std::size_t end = lineFeedOrStart(work, 1);
            if (end == npos) {
                holdOver(pendingText, work);
                break;
            }
            if (work[end] == L'\n') {
                result = parseSentence(work.substr(0, end));
            } else if (const std::size_t carriageReturn = work.substr(0, end).find(L'\r');
                       carriageReturn != npos) {
                result = parseSentence(work.substr(0, carriageReturn + 1));
            } else {
                TRACE_INFO(TraceUnit::SentenceParsing, 14, work.substr(0, end));
            }
            work.remove_prefix(end);
        }
    } catch (const std::bad_alloc&) {
        // Out of memory for the working text: what was held over is lost, and
        // framing starts again at the next "$".
        TRACE_ERROR(TraceUnit::SentenceParsing, 13);
        pendingText.clear();
    }
    return result;
}

}  // namespace torven
