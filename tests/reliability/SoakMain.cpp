// reliability-soak: the sample drive round and round through onNmeaSentence into a
// live sensor, one line in a hundred corrupted (a bit flipped, the line cut short,
// or the line delivered twice) by a seeded generator. Prints the resident size at
// every million sentences, the platform's outstanding objects, and the sentences
// the intake rejected beside those whose corruption breaks their checksum.
//
//   reliability-soak [SENTENCES [SEED]]   10,000,000 and 1 unless given
//
// Exits 1 when the resident size grows by more than 1 MiB after the first million,
// when an outstanding count moves, or when the rejections and the broken checksums
// differ. The rejections are counted on a record of the program's own fed the same
// lines, one call each: a line completes at most one sentence, and the kind it
// returns says whether that sentence was taken. A line cut short keeps its start
// held over, and the next line is framed with it as one sentence: two lines lost,
// one sentence rejected.
#include "bench/BenchSupport.h"

#include "sensor/SentenceCallback.h"

#include <standin/Faults.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

// The line's own text checked as a receiver would have written it: "$", the body,
// "*", two hexadecimal digits of the XOR of the body, CR LF, and nothing else.
bool checksumHolds(const std::string& line) {
    if (line.size() < 6 || line[0] != '$' || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        return false;
    }
    const std::size_t star = line.size() - 5;
    if (line[star] != '*') {
        return false;
    }
    unsigned sum = 0;
    for (std::size_t i = 1; i < star; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '$' || c == '*' || c == '\r' || c == '\n') {
            return false;
        }
        sum ^= c;
    }
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", sum);
    return line.compare(star + 1, 2, digits) == 0;
}

std::wstring widened(const std::string& line) {
    std::wstring wide;
    wide.reserve(line.size());
    for (const char c : line) {
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

bool sameCounts(const standin::Outstanding& a, const standin::Outstanding& b) {
    return a.objects == b.objects && a.bstrs == b.bstrs &&
           a.taskMemoryBlocks == b.taskMemoryBlocks && a.handles == b.handles;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t sentences = argc >= 2 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
    const unsigned seed = argc >= 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1;

    bench::LiveSensor live(TORVEN_LOCATION_HELPER);
    const bench::Deliveries drive =
        bench::sampleOrSyntheticDrive(TORVEN_DRIVE_FILE, 10000);
    // Which lines the intake takes when they arrive whole.
    std::vector<bool> taken;
    {
        torven::FixRecord clean;
        for (const std::string& line : drive.lines) {
            taken.push_back(clean.extractSentences(widened(line)) != torven::SentenceKind::NoSentence);
        }
    }
    std::printf("reliability-soak: %llu sentences of the %s (%zu a lap), 1%% corrupted, seed %u\n",
                static_cast<unsigned long long>(sentences), drive.name.c_str(),
                drive.lines.size(), seed);

    // Warm-up lap: the store's entries, the spare buffers.
    for (const std::string& line : drive.lines) {
        torven::onNmeaSentence(line.c_str());
    }
    const standin::Outstanding counts = standin::outstanding();
    torven::FixRecord record;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> hundred(0, 99);
    std::uniform_int_distribution<int> kind(0, 2);
    std::uint64_t done = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t broken = 0;    // corrupted deliveries of taken lines whose checksum fails
    std::uint64_t offered = 0;   // deliveries of taken lines
    std::uint64_t accepted = 0;  // sentences the record took
    bool countsFlat = true;
    bench::ResidentSize afterFirstMillion{};
    std::uint64_t nextReport = 1000000;
    std::printf("%14s %12s %12s %10s %10s %10s\n", "sentences", "RSS KiB", "peak KiB", "objects",
                "strings", "handles");

    // Whole, taken lines the record refused, by what came just before them.
    std::uint64_t refusedWhole[4] = {0, 0, 0, 0};  // after a whole line, a flip, a cut, twice
    int before = 0;
    const auto deliver = [&](const std::string& text, bool lineTaken, bool isCorrupted) {
        torven::onNmeaSentence(text.c_str());
        const bool took =
            record.extractSentences(widened(text)) != torven::SentenceKind::NoSentence;
        if (took) {
            ++accepted;
        }
        if (lineTaken && !isCorrupted && !took) {
            ++refusedWhole[before];
        }
        if (lineTaken) {
            ++offered;
            if (isCorrupted && !checksumHolds(text)) {
                ++broken;
            }
        }
    };

    while (done < sentences) {
        for (std::size_t i = 0; i < drive.lines.size() && done < sentences; ++i) {
            const std::string& line = drive.lines[i];
            if (hundred(random) != 0) {
                deliver(line, taken[i], false);
                before = 0;
            } else {
                ++corrupted;
                std::string changed = line;
                const std::size_t body = line.size() - 5;  // before "*hh\r\n"
                switch (kind(random)) {
                case 0: {  // one bit of the body flipped, kept to seven bits
                    std::uniform_int_distribution<std::size_t> at(1, body - 1);
                    std::uniform_int_distribution<int> bit(0, 6);
                    changed[at(random)] ^= static_cast<char>(1 << bit(random));
                    deliver(changed, taken[i], true);
                    before = 1;
                    break;
                }
                case 1: {  // cut short anywhere, its line ending lost with the rest
                    std::uniform_int_distribution<std::size_t> at(1, line.size() - 3);
                    changed.resize(at(random));
                    deliver(changed, taken[i], true);
                    before = 2;
                    break;
                }
                default:  // delivered twice, whole both times
                    deliver(line, taken[i], false);
                    before = 3;
                    deliver(line, taken[i], false);
                    break;
                }
            }
            if (++done == nextReport || done == sentences) {
                const bench::ResidentSize now = bench::residentSize();
                const standin::Outstanding live_counts = standin::outstanding();
                countsFlat = countsFlat && sameCounts(live_counts, counts);
                if (done <= 1000000) {
                    afterFirstMillion = now;
                }
                std::printf("%14llu %12ld %12ld %10ld %10ld %10ld\n",
                            static_cast<unsigned long long>(done), now.currentKiB, now.peakKiB,
                            live_counts.objects, live_counts.bstrs, live_counts.handles);
                std::fflush(stdout);
                nextReport += 1000000;
            }
        }
    }
    const bench::ResidentSize atEnd = bench::residentSize();
    const long growthKiB = atEnd.currentKiB - afterFirstMillion.currentKiB;
    const std::uint64_t linesLost = offered - accepted;
    const std::uint64_t rejected = linesLost - refusedWhole[2];
    std::printf("\ncorrupted lines: %llu (%.3f%%)\n", static_cast<unsigned long long>(corrupted),
                100.0 * static_cast<double>(corrupted) / static_cast<double>(done));
    std::printf("lines lost: %llu\n", static_cast<unsigned long long>(linesLost));
    std::printf("rejected sentences: %llu; corrupted with a broken checksum: %llu\n",
                static_cast<unsigned long long>(rejected), static_cast<unsigned long long>(broken));
    std::printf("whole lines refused: %llu after a whole line, %llu after a flip, %llu after a "
                "cut, %llu as the second of a pair\n",
                static_cast<unsigned long long>(refusedWhole[0]),
                static_cast<unsigned long long>(refusedWhole[1]),
                static_cast<unsigned long long>(refusedWhole[2]),
                static_cast<unsigned long long>(refusedWhole[3]));
    std::printf("resident size growth after the first million: %ld KiB (limit 1024)\n", growthKiB);
    std::printf("outstanding counts flat: %s\n", countsFlat ? "yes" : "no");
    const bool passed = growthKiB <= 1024 && countsFlat && rejected == broken;
    std::printf("%s\n", passed ? "PASS" : "FAIL");
    return passed ? 0 : 1;
}
