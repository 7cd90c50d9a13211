// fuzz-framing: NMEA text cut into deliveries, each handed to
// FixRecord::extractSentences as its bytes, as the sentence callback gives it, and
// widened to a second record.
//
// Where the text is cut is chosen by a small generator seeded with a hash of the
// whole input rather than by bytes set aside in it. A raw receiver capture is
// then a seed as it stands, every byte of it text, and an input always replays
// with the same cuts. Any mutation deals all the cuts anew, which costs nothing
// here: framing faults depend on where a cut falls relative to "$", CR, LF and
// the hold-over limit, not on one particular sequence of lengths. The top bits of
// the hash also decide whether the checksums are repaired first (half the
// inputs: without that, hardly a mutated sentence would get past its checksum to
// the parsers) and whether the line feeds are blanked out (one in eight: text
// that never ends its sentences, which keeps the hold-over limit busy).
//
// Beyond the record invariants, the record must not depend on the cuts: fed the
// same text in one delivery, a second record must end up identical. That holds
// only while nothing is dropped at the hold-over limit, so it is checked when no
// stretch of the text without a line feed is longer than the limit.
#include "Harness.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using torven::FixRecord;

// splitmix64
class CutGenerator {
public:
    explicit CutGenerator(std::uint64_t seed) noexcept : state(seed) {}

    // Mostly short cuts, which split tags, fields and CR LF pairs; some of about a
    // sentence; a few long enough to carry several sentences or to push an
    // unfinished one past the hold-over limit.
    std::size_t nextLength() noexcept {
        const std::uint64_t r = next();
        const unsigned bucket = static_cast<unsigned>(r % 100);
        const std::uint64_t v = r >> 8;
        if (bucket < 40) {
            return 1 + v % 8;
        }
        if (bucket < 75) {
            return 1 + v % 128;
        }
        if (bucket < 92) {
            return 1 + v % 1024;
        }
        return 1 + v % (3 * FixRecord::pendingTextLimit);
    }

private:
    std::uint64_t next() noexcept {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }

    std::uint64_t state;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    torven::fuzz::startTracing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint64_t hash = torven::fuzz::fnv1a(input, size);
    std::vector<std::uint8_t> text(input, input + size);
    if ((hash >> 63) != 0) {
        torven::fuzz::repairChecksums(text);
    }
    if (((hash >> 60) & 7) == 0) {
        std::replace(text.begin(), text.end(), std::uint8_t{'\n'}, std::uint8_t{' '});
    }
    const std::uint8_t* const data = text.data();

    FixRecord record;
    const double* const initialPrns = record.usedPrns.data();
    // The same deliveries as the sentence callback gives them: as bytes.
    FixRecord asCalled;
    const double* const asCalledPrns = asCalled.usedPrns.data();

    CutGenerator cuts(hash);
    for (std::size_t offset = 0; offset < size;) {
        std::size_t length = cuts.nextLength();
        if (length > size - offset) {
            length = size - offset;
        }
        const auto wide = torven::fuzz::widen(data + offset, length);
        record.extractSentences(std::wstring_view(wide.get(), length));
        torven::fuzz::checkRecord(record, initialPrns);
        asCalled.extractSentences(
            std::string_view(reinterpret_cast<const char*>(data + offset), length));
        torven::fuzz::checkRecord(asCalled, asCalledPrns);
        if (const char* field = torven::fuzz::firstDifference(record, asCalled)) {
            torven::fuzz::fail("the record depends on whether a delivery came as bytes", field);
        }
        offset += length;
    }

    if (torven::fuzz::longestLineFitsLimit(data, size)) {
        FixRecord whole;
        const auto wide = torven::fuzz::widen(data, size);
        whole.extractSentences(std::wstring_view(wide.get(), size));
        if (const char* field = torven::fuzz::firstDifference(record, whole)) {
            torven::fuzz::fail("the record depends on where the deliveries were cut", field);
        }
    }

    torven::fuzz::dropTraceRecords();
    return 0;
}
