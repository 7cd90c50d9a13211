// intake-bench: the NMEA intake over the "$" lines of the real receiver captures,
// beside a reference pass that only frames each sentence and checks its XOR
// checksum, the least any parser that checks its input has to do.
//
//   intake-bench [benchmark options]       both as benchmarks, then their ratio
//   intake-bench --pass intake|reference   exactly one pass and nothing else, for
//                                          tools/bench-instructions (valgrind)
//
// Each line, its ending made CR LF, is one delivery of 8-bit text, as the position
// library hands text over one sentence at a time.
#include "nmea/FixRecord.h"

#include <platform/Kernel.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

struct Deliveries {
    std::vector<std::string> lines;
    std::size_t longest = 0;
    std::size_t captures = 0;
};

// Both passes are out of line and outside any namespace: valgrind toggles
// collection on their names (tools/bench-instructions), and the benchmarks run
// the very same code.
__attribute__((noinline)) std::size_t runIntakePass(const Deliveries& deliveries,
                                                    torven::FixRecord& record,
                                                    std::vector<wchar_t>& wide) {
    std::size_t recognised = 0;
    const int capacity = static_cast<int>(wide.size());
    for (const std::string& line : deliveries.lines) {
        const int length = MultiByteToWideChar(CP_THREAD_ACP, 0, line.data(),
                                               static_cast<int>(line.size()), wide.data(),
                                               capacity);
        const torven::SentenceKind kind = record.extractSentences(
            std::wstring_view(wide.data(), static_cast<std::size_t>(length)));
        recognised += kind != torven::SentenceKind::NoSentence ? 1 : 0;
    }
    return recognised;
}

namespace {

int hexValue(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::size_t checkDelivery(const char* text, std::size_t size) noexcept {
    std::size_t good = 0;
    const char* const end = text + size;
    const char* p = text;
    for (;;) {
        const auto* dollar = static_cast<const char*>(std::memchr(p, '$', end - p));
        if (dollar == nullptr) {
            break;
        }
        const auto* lineFeed =
            static_cast<const char*>(std::memchr(dollar + 1, '\n', end - dollar - 1));
        if (lineFeed == nullptr) {
            break;
        }
        unsigned sum = 0;
        const char* q = dollar + 1;
        for (; q < lineFeed && *q != '*'; ++q) {
            sum ^= static_cast<unsigned char>(*q);
        }
        if (lineFeed - q >= 3) {
            const int high = hexValue(static_cast<unsigned char>(q[1]));
            const int low = hexValue(static_cast<unsigned char>(q[2]));
            good += high >= 0 && low >= 0 && static_cast<unsigned>(high * 16 + low) == sum;
        }
        p = lineFeed;
    }
    return good;
}

}  // namespace

__attribute__((noinline)) std::size_t runReferencePass(const Deliveries& deliveries) {
    std::size_t good = 0;
    for (const std::string& line : deliveries.lines) {
        good += checkDelivery(line.data(), line.size());
    }
    return good;
}

namespace {

namespace fs = std::filesystem;

const fs::path captureFolder{TORVEN_NMEA_DIR};

// The "$" lines of every NAME.log, in name order so that runs compare.
bool loadDeliveries(Deliveries& deliveries) {
    std::error_code error;
    if (!fs::is_directory(captureFolder, error)) {
        std::printf("intake-bench: no capture folder at %s; nothing to measure\n",
                    captureFolder.c_str());
        return false;
    }
    std::vector<fs::path> captures;
    for (fs::directory_iterator entry(captureFolder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().extension() == ".log" && entry->is_regular_file(error)) {
            captures.push_back(entry->path());
        }
    }
    std::sort(captures.begin(), captures.end());

    for (const fs::path& capture : captures) {
        std::string content(fs::file_size(capture, error), '\0');
        std::ifstream in(capture, std::ios::binary);
        if (error || !in.read(content.data(), static_cast<std::streamsize>(content.size()))) {
            std::printf("intake-bench: cannot read %s\n", capture.c_str());
            return false;
        }
        std::size_t start = 0;
        while (start < content.size()) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) {
                end = content.size();
            }
            std::string_view line(content.data() + start, end - start);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            if (!line.empty() && line.front() == '$') {
                std::string delivery(line);
                delivery += "\r\n";
                deliveries.longest = std::max(deliveries.longest, delivery.size());
                deliveries.lines.push_back(std::move(delivery));
            }
            start = end + 1;
        }
        ++deliveries.captures;
    }
    if (deliveries.lines.empty()) {
        std::printf("intake-bench: no \"$\" lines in the captures at %s; nothing to measure\n",
                    captureFolder.c_str());
        return false;
    }
    if (deliveries.longest > INT_MAX) {
        std::printf("intake-bench: a line too long to widen\n");
        return false;
    }
    return true;
}

// What the last run of each benchmark measured; the last run is the one reported.
double intakeNanoseconds = 0;
double referenceNanoseconds = 0;

template <typename Pass>
void measure(benchmark::State& state, const Deliveries& deliveries, double& nanoseconds,
             Pass pass) {
    const auto sentences = static_cast<double>(deliveries.lines.size());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(pass());
    }
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start;
    nanoseconds = elapsed.count() / (static_cast<double>(state.iterations()) * sentences);

    state.SetItemsProcessed(state.iterations() *
                            static_cast<benchmark::IterationCount>(deliveries.lines.size()));
    // Seconds per sentence; printed with its SI prefix (n for nanoseconds).
    state.counters["per_sentence"] = benchmark::Counter(
        sentences, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void intakeBenchmark(benchmark::State& state, const Deliveries* deliveries) {
    torven::FixRecord record;
    std::vector<wchar_t> wide(deliveries->longest);
    measure(state, *deliveries, intakeNanoseconds,
            [&] { return runIntakePass(*deliveries, record, wide); });
    benchmark::DoNotOptimize(record.latitude);
}

void referenceBenchmark(benchmark::State& state, const Deliveries* deliveries) {
    measure(state, *deliveries, referenceNanoseconds,
            [&] { return runReferencePass(*deliveries); });
}

int runOnePass(const char* mode, const Deliveries& deliveries) {
    std::size_t result = 0;
    if (std::strcmp(mode, "intake") == 0) {
        torven::FixRecord record;
        std::vector<wchar_t> wide(deliveries.longest);
        result = runIntakePass(deliveries, record, wide);
    } else if (std::strcmp(mode, "reference") == 0) {
        result = runReferencePass(deliveries);
    } else {
        std::fprintf(stderr, "intake-bench: --pass takes intake or reference, not %s\n", mode);
        return 2;
    }
    benchmark::DoNotOptimize(result);
    std::printf("sentences: %zu\nrecognised: %zu\n", deliveries.lines.size(), result);
    return 0;
}

// The summary goes to stderr when stdout carries machine-readable output.
bool consoleFormat(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        constexpr std::string_view flag = "--benchmark_format=";
        if (argument.substr(0, flag.size()) == flag) {
            return argument.substr(flag.size()) == "console";
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--pass") == 0) {
        if (argc != 3) {
            std::fprintf(stderr, "usage: intake-bench --pass intake|reference\n");
            return 2;
        }
        Deliveries deliveries;
        if (!loadDeliveries(deliveries)) {
            return 0;
        }
        return runOnePass(argv[2], deliveries);
    }

    const bool console = consoleFormat(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Deliveries deliveries;
    if (!loadDeliveries(deliveries)) {
        return 0;
    }
    std::FILE* const notes = console ? stdout : stderr;
    std::fprintf(notes, "intake-bench: %zu sentences from %zu captures in %s\n",
                 deliveries.lines.size(), deliveries.captures, captureFolder.c_str());
    std::fflush(notes);

    benchmark::RegisterBenchmark("Intake", intakeBenchmark, &deliveries)->UseRealTime();
    benchmark::RegisterBenchmark("Reference", referenceBenchmark, &deliveries)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (intakeNanoseconds > 0 && referenceNanoseconds > 0) {
        std::fprintf(notes,
                     "intake %.1f ns/sentence, reference %.1f ns/sentence, "
                     "intake/reference %.1f\n",
                     intakeNanoseconds, referenceNanoseconds,
                     intakeNanoseconds / referenceNanoseconds);
    }
    return 0;
}
