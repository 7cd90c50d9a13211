// fuzz-sentence: one sentence, widened, through FixRecord::parseSentence into a
// fresh record.
//
// What must hold: a sentence that fails its checksum changes nothing; one that
// passes gives the kind its tag names, and changes nothing unless that kind has
// values to store; parsing the same sentence again changes nothing more. For
// the plain form a receiver sends ("$", body, "*", two hex digits, at most a CR)
// the checksum is worked out here as well, so that verifyChecksum can neither
// refuse a good one nor pass a bad one there.
//
// Each input goes through twice: as it is, and with its checksum repaired, since
// hardly a mutated sentence would otherwise get past its checksum to the parsers.
#include "Harness.h"

#include "nmea/SentenceKind.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace {

using torven::FixRecord;
using torven::SentenceKind;

SentenceKind kindOfTag(std::wstring_view sentence) noexcept {
    struct Known {
        std::wstring_view tag;
        SentenceKind kind;
    };
    static constexpr Known known[] = {
        {L"$GPGGA", SentenceKind::GGA}, {L"$GPVTG", SentenceKind::VTG},
        {L"$GPRMC", SentenceKind::RMC}, {L"$GPGLL", SentenceKind::GLL},
        {L"$GPGSA", SentenceKind::GSA}, {L"$GPGSV", SentenceKind::GSV},
        {L"$PZXFI", SentenceKind::PZXFI},
    };
    const std::size_t comma = sentence.find(L',');
    if (comma == std::wstring_view::npos) {
        return SentenceKind::NoSentence;
    }
    for (const Known& entry : known) {
        if (sentence.substr(0, comma) == entry.tag) {
            return entry.kind;
        }
    }
    return SentenceKind::NoSentence;
}

// Whether a sentence of the plain form has a good checksum; nothing when it is
// not of that form.
std::optional<bool> plainChecksumGood(const std::uint8_t* data, std::size_t size) noexcept {
    if (size > 0 && data[size - 1] == '\r') {
        --size;
    }
    if (size < 4 || data[0] != '$' || data[size - 3] != '*') {
        return std::nullopt;
    }
    const int high = torven::fuzz::hexValue(data[size - 2]);
    const int low = torven::fuzz::hexValue(data[size - 1]);
    if (high < 0 || low < 0) {
        return std::nullopt;
    }
    unsigned sum = 0;
    for (std::size_t i = 1; i < size - 3; ++i) {
        sum ^= data[i];
    }
    return sum == static_cast<unsigned>(high * 16 + low);
}

void checkSentence(const std::uint8_t* data, std::size_t size) {
    using torven::fuzz::fail;
    using torven::fuzz::firstDifference;

    std::unique_ptr<wchar_t[]> wide;
    if (size > 0) {
        wide = torven::fuzz::widen(data, size);
    }
    const std::wstring_view sentence(wide.get(), size);

    const FixRecord fresh;
    FixRecord record;
    const double* const initialPrns = record.usedPrns.data();
    const SentenceKind kind = record.parseSentence(sentence);
    torven::fuzz::checkRecord(record, initialPrns);

    const bool checksumGood = torven::verifyChecksum(sentence);
    if (const std::optional<bool> plain = plainChecksumGood(data, size)) {
        if (*plain != checksumGood) {
            fail(*plain ? "verifyChecksum refused a good checksum"
                        : "verifyChecksum passed a bad checksum");
        }
    }

    if (!checksumGood) {
        if (kind != SentenceKind::NoSentence) {
            fail("a sentence with a bad checksum was given a kind");
        }
        if (const char* field = firstDifference(record, fresh)) {
            fail("a sentence with a bad checksum changed the record", field);
        }
    } else if (kind != kindOfTag(sentence)) {
        fail("the kind returned is not the one the tag names");
    }
    if (kind == SentenceKind::NoSentence || kind == SentenceKind::GSV) {
        if (const char* field = firstDifference(record, fresh)) {
            fail("a sentence with nothing to store changed the record", field);
        }
    }

    FixRecord twice;
    twice.parseSentence(sentence);
    twice.parseSentence(sentence);
    if (const char* field = firstDifference(record, twice)) {
        fail("parsing the same sentence again changed the record", field);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    torven::fuzz::startTracing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkSentence(data, size);
    std::vector<std::uint8_t> repaired(data, data + size);
    torven::fuzz::repairChecksums(repaired);
    if (!std::equal(repaired.begin(), repaired.end(), data)) {
        checkSentence(repaired.data(), repaired.size());
    }
    torven::fuzz::dropTraceRecords();
    return 0;
}
