// memory-bench: resident size and heap allocations of the intake over many
// sentences, through onNmeaSentence into a live sensor (framing, checksum, parse,
// hand-over and the updates' store writes).
//
//   memory-bench [--check] [SENTENCES]   10,000,000 unless given
//
//   --check   exit 1 when the steady intake allocates, or when a data report
//             allocates in the driver's code; these counts do not depend on the
//             machine's load
//
// The program counts every malloc, calloc, realloc and aligned allocation of the
// process, per thread, by standing in for them and passing each on to the C
// library's own. After a warm-up pass (the store makes its entries, buffers reach
// their size) the delivering thread's allocations are counted over the steady run:
// the synthetic drive (or the sample drive) round and round, the position moving on
// every epoch. The resident size is read from /proc at every million sentences.
// Then the modem's stream (the drive's GGA, GSA, RMC and $PZXFI) and the real
// captures (binary lines, other talkers, bad checksums) are delivered as the
// position library may cut them: one line a delivery, 64 and 4,096 bytes, and 1 to
// 20 bytes at random; each cutting's allocations are counted over one pass after a
// pass of its own to warm up (--check fails on any). Also counted, as a figure
// beside it: the event worker's data report as the
// worker makes it (DataReport: its value set refilled with the event id, the whole
// store and a timestamp); the class extension's post, which is the platform's, is
// not part of it.
#include "BenchSupport.h"

#include "driver/DataReport.h"
#include "sensor/SentenceCallback.h"

#include <platform/PortableDevice.h>
#include <platform/Sensors.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// ---- Counting allocator ----

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

// Plain thread-locals of the program itself: reaching them allocates nothing.
thread_local std::uint64_t threadAllocations = 0;

inline void counted() noexcept { ++threadAllocations; }

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    counted();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    counted();
    return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
    counted();
    return __libc_realloc(block, size);
}

void free(void* block) { __libc_free(block); }

void* memalign(std::size_t alignment, std::size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
    counted();
    void* made = __libc_memalign(alignment, size);
    if (made == nullptr) {
        return ENOMEM;
    }
    *block = made;
    return 0;
}

}  // extern "C"

namespace {

const bench::fs::path captureFolder{TORVEN_NMEA_DIR};
const bench::fs::path driveFile{TORVEN_DRIVE_FILE};

std::uint64_t deliver(const bench::Deliveries& deliveries) {
    for (const std::string& line : deliveries.lines) {
        torven::onNmeaSentence(line.c_str());
    }
    return deliveries.lines.size();
}

// What the event worker does for each data event, but the post: the report refilled
// from the store. The first refill makes the set's entries.
std::uint64_t reportAllocations(torven::LocationSensor& sensor, int reports) {
    torven::DataReport report;
    if (FAILED(report.create()) || FAILED(report.refill(&sensor))) {
        std::fprintf(stderr, "memory-bench: no data report\n");
        std::exit(1);
    }
    const std::uint64_t before = threadAllocations;
    for (int i = 0; i < reports; ++i) {
        if (FAILED(report.refill(&sensor))) {
            std::fprintf(stderr, "memory-bench: a data report failed\n");
            std::exit(1);
        }
    }
    return threadAllocations - before;
}

}  // namespace

int main(int argc, char** argv) {
    bool check = false;
    std::uint64_t sentences = 10000000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
        } else {
            sentences = std::strtoull(argv[i], nullptr, 10);
        }
    }
    const bench::ResidentSize atStart = bench::residentSize();

    bench::LiveSensor live(TORVEN_LOCATION_HELPER);
    // The epochs of the synthetic drive wrap every 10,000 seconds; a whole lap.
    const bench::Deliveries drive = bench::sampleOrSyntheticDrive(driveFile, 10000);
    bench::Deliveries captures;
    const bool haveCaptures = bench::loadCaptures(captureFolder, captures);
    std::printf("memory-bench: %llu sentences of the %s (%zu a lap) through onNmeaSentence "
                "into a live sensor\n",
                static_cast<unsigned long long>(sentences), drive.name.c_str(),
                drive.lines.size());

    // Warm-up: the store's entries, the spare buffers.
    deliver(drive);
    if (haveCaptures) {
        deliver(captures);
    }
    const bench::ResidentSize warmed = bench::residentSize();

    std::printf("%14s %12s %12s %16s\n", "sentences", "RSS KiB", "peak KiB", "allocations");
    std::uint64_t done = 0;
    std::uint64_t nextReport = 1000000;
    const std::uint64_t allocationsBefore = threadAllocations;
    std::uint64_t measuring = 0;
    bench::ResidentSize afterFirstMillion = warmed;
    while (done < sentences) {
        for (const std::string& line : drive.lines) {
            torven::onNmeaSentence(line.c_str());
            if (++done == nextReport || done == sentences) {
                // The reading and printing allocate; they are not the intake's.
                const std::uint64_t intakeSoFar = threadAllocations - allocationsBefore - measuring;
                const std::uint64_t measuringFrom = threadAllocations;
                const bench::ResidentSize now = bench::residentSize();
                if (done <= 1000000) {
                    afterFirstMillion = now;
                }
                std::printf("%14llu %12ld %12ld %16llu\n", static_cast<unsigned long long>(done),
                            now.currentKiB, now.peakKiB,
                            static_cast<unsigned long long>(intakeSoFar));
                std::fflush(stdout);
                nextReport += 1000000;
                measuring += threadAllocations - measuringFrom;
            }
            if (done == sentences) {
                break;
            }
        }
    }
    const std::uint64_t steadyAllocations = threadAllocations - allocationsBefore - measuring;
    const bench::ResidentSize atEnd = bench::residentSize();

    // Each cutting of the modem's stream and of the captures.
    struct Cutting {
        std::string name;
        bench::Deliveries deliveries;
        std::uint64_t allocations = 0;
    };
    std::vector<Cutting> cuttings;
    using bench::LineKind;
    const bench::Deliveries modem = bench::linesOfKinds(
        drive, {LineKind::GGA, LineKind::GSA, LineKind::RMC, LineKind::PZXFI}, "modem stream");
    for (const bench::Deliveries* whole :
         {&modem, haveCaptures ? &captures : static_cast<const bench::Deliveries*>(nullptr)}) {
        if (whole == nullptr) {
            continue;
        }
        const std::string name = whole == &modem ? "modem stream" : "captures";
        cuttings.push_back({name + ", one line a delivery", *whole});
        cuttings.push_back({name + ", 64 bytes a delivery", bench::cutDeliveries(*whole, 64)});
        cuttings.push_back(
            {name + ", 4,096 bytes a delivery", bench::cutDeliveries(*whole, 4096)});
        cuttings.push_back(
            {name + ", 1-20 bytes at random a delivery", bench::cutDeliveries(*whole, 0)});
    }
    std::uint64_t cutAllocations = 0;
    for (Cutting& cutting : cuttings) {
        deliver(cutting.deliveries);
        const std::uint64_t before = threadAllocations;
        deliver(cutting.deliveries);
        cutting.allocations = threadAllocations - before;
        cutAllocations += cutting.allocations;
    }
    constexpr int reports = 10000;
    const std::uint64_t perReports = reportAllocations(live.sensor(), reports);

    std::printf("\nresident size: %ld KiB at start, %ld KiB warmed up, %ld KiB after 1M, "
                "%ld KiB at the end; peak %ld KiB; growth after the first million %ld KiB\n",
                atStart.currentKiB, warmed.currentKiB, afterFirstMillion.currentKiB,
                atEnd.currentKiB, atEnd.peakKiB, atEnd.currentKiB - afterFirstMillion.currentKiB);
    std::printf("allocations per sentence, steady drive: %.6f (%llu in %llu sentences)\n",
                static_cast<double>(steadyAllocations) / static_cast<double>(sentences),
                static_cast<unsigned long long>(steadyAllocations),
                static_cast<unsigned long long>(sentences));
    for (const Cutting& cutting : cuttings) {
        std::printf("allocations per sentence, %s: %.4f (%llu in %zu sentences, %zu "
                    "deliveries)\n",
                    cutting.name.c_str(),
                    static_cast<double>(cutting.allocations) /
                        static_cast<double>(cutting.deliveries.sentences),
                    static_cast<unsigned long long>(cutting.allocations),
                    cutting.deliveries.sentences, cutting.deliveries.lines.size());
    }
    std::printf("allocations per data report in the driver's code (the report refilled): "
                "%.2f\n",
                static_cast<double>(perReports) / reports);
    if (check && (steadyAllocations > 0 || cutAllocations > 0 || perReports > 0)) {
        std::fprintf(stderr, "memory-bench: FAILED: %s allocates in steady state\n",
                     steadyAllocations > 0 ? "the intake"
                     : cutAllocations > 0  ? "the intake of text cut other than a line a delivery"
                                           : "the data report");
        return 1;
    }
    return 0;
}
