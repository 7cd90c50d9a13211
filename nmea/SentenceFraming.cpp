// Framing, checksum and dispatch: deliveries become sentences, sentences with a
// good checksum and a known tag go to their parser.
#include "nmea/FixRecord.h"
#include "nmea/SentenceParsers.h"

#include "driver/Tracing.h"

#include <platform/Kernel.h>

#include <climits>
#include <new>
#include <string>

namespace torven {
namespace {

constexpr auto npos = std::wstring_view::npos;

struct SentenceTag {
    SentenceKind kind;
    const wchar_t* tag;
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

const SentenceTag* findTag(std::wstring_view tag) noexcept {
    for (const SentenceTag& row : sentenceTags) {
        if (tag == row.tag) {
            return &row;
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

// Keeps the start of an unfinished sentence for the next delivery. Text that
// would grow past the limit is a source that never ends its sentences: drop it and
// pick up again at the next "$".
void holdOver(std::wstring& pendingText, std::wstring_view tail) {
    if (tail.size() > FixRecord::pendingTextLimit) {
        TRACE_ERROR(TraceUnit::SentenceParsing, 12, static_cast<LONG>(tail.size()));
        do {
            const std::size_t next = tail.find(L'$', 1);
            tail = next == npos ? std::wstring_view{} : tail.substr(next);
        } while (tail.size() > FixRecord::pendingTextLimit);
    }
    pendingText.assign(tail);
}

}  // namespace

bool verifyChecksum(std::wstring_view sentence) noexcept {
    AnsiText ansi;
    if (!ansi.convert(sentence)) {
        return false;
    }
    const std::string_view text = ansi.view();
    const std::size_t star = text.rfind('*');
    if (star == std::string_view::npos) {
        return false;
    }

    std::string_view digits = text.substr(star + 1);
    constexpr std::string_view whiteSpace = " \t\r\n\v\f";
    const std::size_t first = digits.find_first_not_of(whiteSpace);
    if (first == std::string_view::npos) {
        return false;
    }
    digits = digits.substr(first, digits.find_last_not_of(whiteSpace) - first + 1);
    if (digits.size() != 2) {
        return false;
    }
    const int high = hexDigit(digits[0]);
    const int low = hexDigit(digits[1]);
    if (high < 0 || low < 0) {
        return false;
    }
    const unsigned received = static_cast<unsigned>(high * 16 + low);

    unsigned computed = 0;
    for (std::size_t i = 1; i < star; ++i) {
        computed ^= static_cast<unsigned char>(text[i]);
    }
    if (computed != received) {
        TRACE_INFO(TraceUnit::SentenceParsing, 11, static_cast<LONG>(computed),
                   static_cast<LONG>(received));
        return false;
    }
    return true;
}

SentenceKind FixRecord::parseSentence(std::wstring_view sentence) noexcept {
    TRACE_INFO(TraceUnit::SentenceParsing, 10, sentence);
    if (!verifyChecksum(sentence)) {
        return SentenceKind::NoSentence;
    }
    const std::size_t comma = sentence.find(L',');
    if (comma == npos) {
        return SentenceKind::NoSentence;
    }
    const SentenceTag* row = findTag(sentence.substr(0, comma));
    if (row == nullptr) {
        return SentenceKind::NoSentence;
    }
    if (row->parse != nullptr) {
        CriticalSectionLock lock(fixLock);
        row->parse(*this, sentence.substr(comma + 1));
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
            const std::size_t lineFeed = work.find(L'\n', 1);
            if (lineFeed == npos) {
                holdOver(pendingText, work);
                break;
            }
            result = parseSentence(work.substr(0, lineFeed));
            work.remove_prefix(lineFeed);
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
