// intake-bench: the NMEA intake, beside a reference pass over the same bytes that
// only frames each sentence and checks its XOR checksum, the least any parser that
// checks its input has to do.
//
// The sets of sentences (--set NAME, each line's ending made CR LF):
//   modem      what the modem sends of the sample drive (data/drive.nmea, or until
//              it exists a synthetic drive of the same shape): its GGA, GSA, RMC and
//              own $PZXFI lines
//   modem-fix  a generated modem stream of those four kinds, always at a fix, moving
//   accepted   the lines of the real receiver captures the driver takes (a good
//              checksum, one of its tags)
//   rejected   the captures' other "$" lines (binary noise, other talkers, bad
//              checksums): a figure apart, never beside the others
//   captures   every "$" line of the captures
//   drive      every line of the sample drive
// By default each line is one delivery of 8-bit text, as the position library hands
// text over one sentence at a time; NAME:64, NAME:4096 and NAME:random deliver the
// same text cut into 64 or 4,096 bytes, or 1 to 20 bytes at random, wherever that
// falls in a line, as the library may hand it over too. Figures are per sentence
// (line of the set), however cut.
//
// Three passes over a set:
//   reference  framing and the XOR checksum of every sentence
//   nmea       the fix record alone: FixRecord::extractSentences
//   sensor     the whole intake: onNmeaSentence into a live sensor (framing,
//              checksum, parse, hand-over and the data-field store's writes)
//
// Before the sensor pass is measured, a checked pass over the same deliveries reads
// the store after each one: every delivery that completes a sentence of a kind that
// writes fields must leave in the store the values that sentence put in the
// sensor's fix record, all sixteen fields looked at, or the program fails. Its
// "stored" figure is those deliveries, not the deliveries made. The reference pass
// runs over the set's lines one a delivery however the set is cut.
//
//   intake-bench [benchmark options]        every pass as a benchmark, then the
//                                           ratios, each the median of rounds that
//                                           interleave the reference and its subject
//   intake-bench --pass MODE [--set SET]    one pass and nothing else, for
//                                           tools/bench-instructions (valgrind);
//                                           MODE reference|nmea|sensor (intake is
//                                           nmea's old name); SET as above, captures
//                                           unless given
//   intake-bench --dump [--set SET]         the whole store after each delivery,
//                                           each value's type and bits, so that two
//                                           builds' intakes can be compared exactly
#include "BenchSupport.h"

#include "nmea/FixRecord.h"
#include "nmea/NmeaTime.h"
#include "sensor/DataFieldCatalogue.h"
#include "sensor/SentenceCallback.h"

#include <platform/Kernel.h>
#include <platform/PortableDevice.h>
#include <platform/PropVariant.h>
#include <platform/Sensors.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

using bench::Deliveries;

// The passes are out of line and outside any namespace: valgrind toggles collection
// on their names (tools/bench-instructions), and the benchmarks run the very same
// code.
__attribute__((noinline)) std::size_t runIntakePass(const Deliveries& deliveries,
                                                    torven::FixRecord& record) {
    std::size_t recognised = 0;
    for (const std::string& line : deliveries.lines) {
        const torven::SentenceKind kind = record.extractSentences(std::string_view(line));
        recognised += kind != torven::SentenceKind::NoSentence ? 1 : 0;
    }
    return recognised;
}

// One delivery through the sentence callback, by what it holds: callgrind counts
// the calls from each of these apart, so the whole intake is also given by kind
// (tools/bench-instructions).
__attribute__((noinline)) void deliverGGA(const char* text) { torven::onNmeaSentence(text); }
__attribute__((noinline)) void deliverGSA(const char* text) { torven::onNmeaSentence(text); }
__attribute__((noinline)) void deliverRMC(const char* text) { torven::onNmeaSentence(text); }
__attribute__((noinline)) void deliverPZXFI(const char* text) { torven::onNmeaSentence(text); }
__attribute__((noinline)) void deliverVTG(const char* text) { torven::onNmeaSentence(text); }
__attribute__((noinline)) void deliverGLL(const char* text) { torven::onNmeaSentence(text); }
__attribute__((noinline)) void deliverGSV(const char* text) { torven::onNmeaSentence(text); }
__attribute__((noinline)) void deliverOther(const char* text) { torven::onNmeaSentence(text); }
__attribute__((noinline)) void deliverCut(const char* text) { torven::onNmeaSentence(text); }

namespace {

using Deliverer = void (*)(const char*);
constexpr Deliverer deliverers[bench::lineKindCount] = {
    deliverGGA, deliverGSA, deliverRMC,   deliverPZXFI, deliverVTG,
    deliverGLL, deliverGSV, deliverOther, deliverCut};

inline std::size_t deliverAll(const Deliveries& deliveries) {
    for (const std::string& line : deliveries.lines) {
        torven::onNmeaSentence(line.c_str());
    }
    return deliveries.lines.size();
}

}  // namespace

// Every delivery through the sentence callback into the live sensor.
__attribute__((noinline)) std::size_t runSensorPass(const Deliveries& deliveries) {
    for (std::size_t i = 0; i < deliveries.lines.size(); ++i) {
        deliverers[static_cast<std::size_t>(deliveries.kinds[i])](deliveries.lines[i].c_str());
    }
    return deliveries.lines.size();
}

// The same, not counted: the store's first writes make its entries.
__attribute__((noinline)) std::size_t warmSensorPass(const Deliveries& deliveries) {
    return deliverAll(deliveries);
}

namespace {

// ---- The checked pass: what each delivery left in the store ----

struct StoreCheck {
    std::size_t writing = 0;     // deliveries of a kind that writes fields
    std::size_t stored = 0;      // of those, the ones whose values the store holds
    std::size_t mismatched = 0;
    std::string firstMismatch;
};

class StoreReader {
public:
    StoreReader() {
        if (FAILED(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                                    torven::iidOf<IPortableDeviceValues>(), values_.putVoid()))) {
            std::fprintf(stderr, "intake-bench: no value set for the checked pass\n");
            std::exit(1);
        }
    }

    bool read(torven::LocationSensor& sensor) {
        values_->Clear();
        return SUCCEEDED(sensor.fillDataReport(values_.get()));
    }

    // A value the update writes when present: a double, a float or an integer as
    // the store keeps it, exactly.
    bool holdsDouble(REFPROPERTYKEY key, double expected) const {
        if (torven::isNoValue(expected)) {
            return true;
        }
        PROPVARIANT held{};
        const bool same = SUCCEEDED(values_->GetValue(key, &held)) && held.vt == VT_R8 &&
                          held.dblVal == expected;
        PropVariantClear(&held);
        return same;
    }
    bool holdsSingle(REFPROPERTYKEY key, double expected) const {
        if (torven::isNoValue(expected)) {
            return true;
        }
        PROPVARIANT held{};
        const bool same = SUCCEEDED(values_->GetValue(key, &held)) && held.vt == VT_R4 &&
                          held.fltVal == static_cast<FLOAT>(expected);
        PropVariantClear(&held);
        return same;
    }
    bool holdsInteger(REFPROPERTYKEY key, std::int32_t expected) const {
        if (torven::isNoValue(expected)) {
            return true;
        }
        PROPVARIANT held{};
        const bool same = SUCCEEDED(values_->GetValue(key, &held)) && held.vt == VT_I4 &&
                          held.lVal == expected;
        PropVariantClear(&held);
        return same;
    }
    // The PRNs as the store keeps them: one 4-byte little-endian integer each, or
    // without any an empty field.
    bool holdsPrns(const std::vector<std::int32_t>& prns) const {
        PROPVARIANT held{};
        const bool read = SUCCEEDED(values_->GetValue(SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, &held));
        if (prns.empty()) {
            const bool empty = read && held.vt == VT_EMPTY;
            PropVariantClear(&held);
            return empty;
        }
        bool same = read && held.vt == (VT_VECTOR | VT_UI1) && held.caub.cElems == prns.size() * 4;
        for (std::size_t i = 0; same && i < prns.size(); ++i) {
            const auto prn = static_cast<std::uint32_t>(prns[i]);
            for (std::size_t b = 0; b < 4; ++b) {
                same = same && held.caub.pElems[i * 4 + b] == static_cast<BYTE>(prn >> (8 * b));
            }
        }
        PropVariantClear(&held);
        return same;
    }
    bool holdsTime(double utcTime) const {
        if (torven::isNoValue(utcTime)) {
            return true;
        }
        const std::uint64_t ticks = torven::nmeaTimeToFileTime(utcTime);
        PROPVARIANT held{};
        const bool read = SUCCEEDED(values_->GetValue(SENSOR_DATA_TYPE_TIMESTAMP, &held));
        // A time that is no time of day leaves the field empty.
        const bool same =
            ticks == 0 ? read && held.vt == VT_EMPTY
                       : read && held.vt == VT_FILETIME &&
                             held.filetime.dwLowDateTime == static_cast<DWORD>(ticks) &&
                             held.filetime.dwHighDateTime == static_cast<DWORD>(ticks >> 32);
        PropVariantClear(&held);
        return same;
    }

private:
    torven::ComPtr<IPortableDeviceValues> values_;
};

// The PRNs of a GSA list as the update stores them: the first maxStoredPrns entries
// that hold a value, truncated toward zero, saturated at the integer's ends, a NaN 0.
std::vector<std::int32_t> storedPrns(const std::vector<double>& list) {
    std::vector<std::int32_t> prns;
    for (std::size_t i = 0; i < std::min(list.size(), torven::maxStoredPrns); ++i) {
        const double prn = list[i];
        if (torven::isNoValue(prn)) {
            continue;
        }
        prns.push_back(std::isnan(prn)                ? 0
                       : prn <= -2147483648.0         ? INT32_MIN
                       : prn >= 2147483648.0          ? INT32_MAX
                                                      : static_cast<std::int32_t>(prn));
    }
    return prns;
}

// Whether the store holds what a sentence of this kind put in the record; the
// kinds that write nothing hold trivially. Every one of the sixteen fields is
// looked at after the kinds that write it. The record's values are read on the
// delivering thread, which alone writes them.
bool storeHolds(const StoreReader& store, const torven::FixRecord& fix, torven::SentenceKind kind) {
    using torven::SentenceKind;
    const bool position = store.holdsDouble(SENSOR_DATA_TYPE_LATITUDE_DEGREES, fix.latitude) &&
                          store.holdsDouble(SENSOR_DATA_TYPE_LONGITUDE_DEGREES, fix.longitude);
    switch (kind) {
    case SentenceKind::GGA:
        // The height above the ellipsoid is written only with both of its parts.
        if (!torven::isNoValue(fix.altitude) && !torven::isNoValue(fix.geoidSeparation) &&
            !store.holdsDouble(SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS,
                               fix.altitude + fix.geoidSeparation)) {
            return false;
        }
        return position && store.holdsTime(fix.utcTime) &&
               store.holdsDouble(SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, fix.altitude) &&
               store.holdsSingle(SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, fix.hdop) &&
               store.holdsInteger(SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, fix.satellitesUsed) &&
               store.holdsInteger(SENSOR_DATA_TYPE_FIX_QUALITY, fix.fixQuality);
    case SentenceKind::VTG:
        return store.holdsSingle(SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES, fix.magneticCourse) &&
               store.holdsSingle(SENSOR_DATA_TYPE_SPEED_KNOTS, fix.speedKnots) &&
               store.holdsSingle(SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, fix.trueCourse);
    case SentenceKind::RMC:
        return position && store.holdsTime(fix.utcTime) &&
               store.holdsSingle(SENSOR_DATA_TYPE_SPEED_KNOTS, fix.speedKnots) &&
               store.holdsSingle(SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, fix.trueCourse);
    case SentenceKind::GLL:
        return position && store.holdsTime(fix.utcTime);
    case SentenceKind::GSA: {
        const std::vector<std::int32_t> prns = storedPrns(fix.usedPrns);
        return store.holdsPrns(prns) &&
               store.holdsInteger(SENSOR_DATA_TYPE_SATELLITES_USED_COUNT,
                                  static_cast<std::int32_t>(prns.size())) &&
               store.holdsInteger(SENSOR_DATA_TYPE_FIX_TYPE, fix.fixType) &&
               store.holdsSingle(SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, fix.hdop) &&
               store.holdsSingle(SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION, fix.pdop) &&
               store.holdsSingle(SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION, fix.vdop);
    }
    case SentenceKind::PZXFI:
        return position && store.holdsTime(fix.utcTime) &&
               store.holdsDouble(SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, fix.altitude) &&
               store.holdsDouble(SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, fix.errorRadius);
    case SentenceKind::GSV:
    case SentenceKind::NoSentence:
        return true;
    }
    return false;
}

// Every delivery through the sentence callback, the store read after each. The
// kind comes from a record of the bench's own fed the same lines.
StoreCheck checkSensorPass(torven::LocationSensor& sensor, const Deliveries& deliveries) {
    StoreCheck check;
    StoreReader store;
    torven::FixRecord framing;
    for (const std::string& line : deliveries.lines) {
        const torven::SentenceKind kind = framing.extractSentences(std::string_view(line));
        torven::onNmeaSentence(line.c_str());
        if (kind == torven::SentenceKind::NoSentence || kind == torven::SentenceKind::GSV) {
            continue;
        }
        ++check.writing;
        if (store.read(sensor) && storeHolds(store, sensor.fix(), kind)) {
            ++check.stored;
        } else if (check.mismatched++ == 0) {
            check.firstMismatch = line;
        }
    }
    return check;
}

// Every field of the store after each delivery: key, type and the value's bits.
void dumpStorePass(torven::LocationSensor& sensor, const Deliveries& deliveries) {
    torven::ComPtr<IPortableDeviceValues> values;
    if (FAILED(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                                torven::iidOf<IPortableDeviceValues>(), values.putVoid()))) {
        std::exit(1);
    }
    for (const std::string& line : deliveries.lines) {
        torven::onNmeaSentence(line.c_str());
        values->Clear();
        sensor.fillDataReport(values.get());
        DWORD count = 0;
        values->GetCount(&count);
        std::string out;
        for (DWORD i = 0; i < count; ++i) {
            PROPERTYKEY key{};
            PROPVARIANT value{};
            if (FAILED(values->GetAt(i, &key, &value))) {
                continue;
            }
            char item[96];
            std::uint64_t bits = 0;
            switch (value.vt) {
            case VT_R8: std::memcpy(&bits, &value.dblVal, sizeof value.dblVal); break;
            case VT_R4: std::memcpy(&bits, &value.fltVal, sizeof value.fltVal); break;
            case VT_I4: bits = static_cast<std::uint32_t>(value.lVal); break;
            case VT_FILETIME:
                bits = (static_cast<std::uint64_t>(value.filetime.dwHighDateTime) << 32) |
                       value.filetime.dwLowDateTime;
                break;
            default: break;
            }
            std::snprintf(item, sizeof item, " %lu:%u:%llx", static_cast<unsigned long>(key.pid),
                          static_cast<unsigned>(value.vt), static_cast<unsigned long long>(bits));
            out += item;
            if (value.vt == (VT_VECTOR | VT_UI1)) {
                for (ULONG b = 0; b < value.caub.cElems; ++b) {
                    std::snprintf(item, sizeof item, "%02x", value.caub.pElems[b]);
                    out += item;
                }
            }
            PropVariantClear(&value);
        }
        std::printf("%s\n", out.c_str());
    }
}

// Says what the checked pass found; false when a delivery's values did not reach
// the store, or none did of a set that has sentences writing fields.
bool storeCheckPassed(const char* set, const StoreCheck& check) {
    if (check.mismatched > 0 || (check.writing > 0 && check.stored == 0)) {
        std::fprintf(stderr,
                     "intake-bench: %s: %zu of %zu deliveries left the store without their "
                     "values%s%s",
                     set, check.mismatched, check.writing,
                     check.firstMismatch.empty() ? "" : ", the first: ",
                     check.firstMismatch.c_str());
        std::fprintf(stderr, "\n");
        return false;
    }
    return true;
}

}  // namespace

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

const bench::fs::path captureFolder{TORVEN_NMEA_DIR};
const bench::fs::path driveFile{TORVEN_DRIVE_FILE};
// The synthetic drive's length: about as many sentences as the captures hold; the
// generated modem stream's: as many epochs as the sample drive.
constexpr long syntheticEpochs = 640;
constexpr long modemEpochs = 600;

// What the last run of each benchmark measured, by name; the last run is the one
// reported.
std::map<std::string, double> nanosecondsPerSentence;

template <typename Pass>
void measure(benchmark::State& state, const std::string& name, const Deliveries& deliveries,
             Pass pass) {
    const auto sentences = static_cast<double>(deliveries.sentences);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(pass());
    }
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start;
    nanosecondsPerSentence[name] =
        elapsed.count() / (static_cast<double>(state.iterations()) * sentences);

    state.SetItemsProcessed(state.iterations() *
                            static_cast<benchmark::IterationCount>(deliveries.sentences));
    // Seconds per sentence; printed with its SI prefix (n for nanoseconds).
    state.counters["per_sentence"] = benchmark::Counter(
        sentences, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct Set {
    std::string tag;        // NAME or NAME:CUT
    Deliveries whole;       // one line a delivery, for the reference
    Deliveries deliveries;  // as delivered
};

void registerPasses(const Set& set) {
    const Deliveries* deliveries = &set.deliveries;
    const Deliveries* whole = &set.whole;
    const std::string reference = "Reference/" + set.tag;
    const std::string nmea = "NmeaIntake/" + set.tag;
    const std::string sensor = "SensorIntake/" + set.tag;
    benchmark::RegisterBenchmark(
        reference.c_str(), [reference, whole](benchmark::State& state) {
            measure(state, reference, *whole, [&] { return runReferencePass(*whole); });
        })->UseRealTime();
    benchmark::RegisterBenchmark(nmea.c_str(), [nmea, deliveries](benchmark::State& state) {
        torven::FixRecord record;
        measure(state, nmea, *deliveries,
                [&] { return runIntakePass(*deliveries, record); });
        benchmark::DoNotOptimize(record.latitude);
    })->UseRealTime();
    benchmark::RegisterBenchmark(sensor.c_str(), [sensor, deliveries](benchmark::State& state) {
        warmSensorPass(*deliveries);
        measure(state, sensor, *deliveries, [&] { return runSensorPass(*deliveries); });
    })->UseRealTime();
}

// False when the set is not there (said on stdout); a name that is not one ends
// the program.
bool loadSet(const std::string& tag, Set& set) {
    set.tag = tag;
    const std::size_t colon = tag.find(':');
    const std::string name = tag.substr(0, colon);
    const std::string cut = colon == std::string::npos ? "" : tag.substr(colon + 1);
    if (!cut.empty() && cut != "64" && cut != "4096" && cut != "random") {
        std::fprintf(stderr, "intake-bench: a set is cut :64, :4096 or :random, not :%s\n",
                     cut.c_str());
        std::exit(2);
    }
    if (name == "captures" || name == "accepted" || name == "rejected") {
        Deliveries captures;
        if (!bench::loadCaptures(captureFolder, captures)) {
            return false;
        }
        set.whole = name == "captures" ? std::move(captures)
                                       : bench::acceptedLines(captures, name == "accepted",
                                                              name + " lines of the captures");
    } else if (name == "drive" || name == "modem") {
        Deliveries drive = bench::sampleOrSyntheticDrive(driveFile, syntheticEpochs);
        using bench::LineKind;
        set.whole = name == "drive" ? std::move(drive)
                                    : bench::linesOfKinds(
                                          drive,
                                          {LineKind::GGA, LineKind::GSA, LineKind::RMC,
                                           LineKind::PZXFI},
                                          "modem stream of the " + drive.name);
    } else if (name == "modem-fix") {
        set.whole = bench::alwaysFixModem(modemEpochs);
    } else {
        std::fprintf(stderr, "intake-bench: no set %s (modem, modem-fix, accepted, rejected, "
                             "captures, drive)\n",
                     name.c_str());
        std::exit(2);
    }
    set.deliveries = cut.empty()       ? set.whole
                     : cut == "random" ? bench::cutDeliveries(set.whole, 0)
                                       : bench::cutDeliveries(set.whole, std::stoul(cut));
    return true;
}

int runOnePass(const std::string& mode, const Set& set) {
    const std::string& tag = set.tag;
    const Deliveries& deliveries = set.deliveries;
    std::size_t result = 0;
    if (mode == "intake" || mode == "nmea") {
        torven::FixRecord record;
        result = runIntakePass(deliveries, record);
    } else if (mode == "reference") {
        result = runReferencePass(set.whole);
    } else if (mode == "sensor") {
        bench::LiveSensor live(TORVEN_LOCATION_HELPER);
        warmSensorPass(deliveries);
        const StoreCheck check = checkSensorPass(live.sensor(), deliveries);
        std::printf("writing deliveries: %zu\nstored: %zu\n", check.writing, check.stored);
        if (!storeCheckPassed(tag.c_str(), check)) {
            return 1;
        }
        result = runSensorPass(deliveries);
    } else {
        std::fprintf(stderr, "intake-bench: --pass takes reference, nmea or sensor, not %s\n",
                     mode.c_str());
        return 2;
    }
    benchmark::DoNotOptimize(result);
    std::printf("sentences: %zu\ndeliveries: %zu\n%s: %zu\n", deliveries.sentences,
                deliveries.lines.size(), mode == "sensor" ? "delivered" : "recognised", result);
    // The deliveries by kind, for the sensor pass's figures by kind.
    std::size_t byKind[bench::lineKindCount] = {};
    for (const bench::LineKind kind : deliveries.kinds) {
        ++byKind[static_cast<std::size_t>(kind)];
    }
    for (std::size_t kind = 0; kind < bench::lineKindCount; ++kind) {
        if (byKind[kind] > 0) {
            std::printf("kind %s: %zu\n", bench::lineKindNames[kind], byKind[kind]);
        }
    }
    return 0;
}

constexpr int interleavedRounds = 9;

struct Interleaved {
    double reference = 0, nmea = 0, sensor = 0;  // ns a sentence, medians
    double nmeaRatio = 0, sensorRatio = 0;       // medians of the rounds' ratios
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Nanoseconds a sentence of repeat runs of pass.
template <typename Pass>
double timedPasses(const Deliveries& deliveries, int repeat, Pass pass) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeat; ++i) {
        benchmark::DoNotOptimize(pass());
    }
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start;
    return elapsed.count() / (static_cast<double>(repeat) * static_cast<double>(deliveries.sentences));
}

// The three passes over a set in rounds, each pass run for about 20 ms a round.
Interleaved interleaved(const Set& set) {
    torven::FixRecord record;
    const auto reference = [&] { return runReferencePass(set.whole); };
    const auto nmea = [&] { return runIntakePass(set.deliveries, record); };
    const auto sensor = [&] { return runSensorPass(set.deliveries); };
    const auto repeatFor = [&](double nanoseconds) {
        return std::max(1, static_cast<int>(20e6 / (nanoseconds *
                                                     static_cast<double>(set.deliveries.sentences))));
    };
    const int referenceRepeat = repeatFor(timedPasses(set.whole, 1, reference));
    const int nmeaRepeat = repeatFor(timedPasses(set.deliveries, 1, nmea));
    const int sensorRepeat = repeatFor(timedPasses(set.deliveries, 1, sensor));
    std::vector<double> references, nmeas, sensors, nmeaRatios, sensorRatios;
    for (int round = 0; round < interleavedRounds; ++round) {
        references.push_back(timedPasses(set.whole, referenceRepeat, reference));
        nmeas.push_back(timedPasses(set.deliveries, nmeaRepeat, nmea));
        sensors.push_back(timedPasses(set.deliveries, sensorRepeat, sensor));
        nmeaRatios.push_back(nmeas.back() / references.back());
        sensorRatios.push_back(sensors.back() / references.back());
    }
    return Interleaved{median(references), median(nmeas), median(sensors), median(nmeaRatios),
                       median(sensorRatios)};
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
    if (argc >= 2 && std::strcmp(argv[1], "--dump") == 0) {
        Set set;
        if (!loadSet(argc == 4 && std::strcmp(argv[2], "--set") == 0 ? argv[3] : "captures",
                     set)) {
            return 2;
        }
        bench::LiveSensor live(TORVEN_LOCATION_HELPER);
        dumpStorePass(live.sensor(), set.deliveries);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--pass") == 0) {
        std::string tag = "captures";
        if (argc == 5 && std::strcmp(argv[3], "--set") == 0) {
            tag = argv[4];
        } else if (argc != 3) {
            std::fprintf(stderr, "usage: intake-bench --pass reference|nmea|sensor "
                                 "[--set NAME[:64|:4096|:random]]\n");
            return 2;
        }
        Set set;
        if (!loadSet(tag, set)) {
            // Nothing to measure; the program has said why.
            return 0;
        }
        return runOnePass(argv[2], set);
    }

    const bool console = consoleFormat(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::FILE* const notes = console ? stdout : stderr;

    // The headline sets first; the rejected lines, all the captures' lines and the
    // whole drive apart, after them.
    std::vector<Set> sets;
    for (const char* tag : {"modem", "modem:random", "modem-fix", "modem-fix:random", "accepted",
                            "rejected", "captures", "drive"}) {
        Set set;
        if (!loadSet(tag, set)) {
            std::fprintf(notes, "intake-bench: %s: left out\n", tag);
            continue;
        }
        std::fprintf(notes, "intake-bench: %s: %zu sentences in %zu deliveries, the %s\n", tag,
                     set.deliveries.sentences, set.deliveries.lines.size(),
                     set.deliveries.name.c_str());
        sets.push_back(std::move(set));
    }
    std::fflush(notes);

    bench::LiveSensor live(TORVEN_LOCATION_HELPER);
    for (const Set& set : sets) {
        warmSensorPass(set.deliveries);
        const StoreCheck check = checkSensorPass(live.sensor(), set.deliveries);
        std::fprintf(notes, "intake-bench: %s: the store held the values of %zu of the %zu "
                            "deliveries that write fields\n",
                     set.tag.c_str(), check.stored, check.writing);
        if (!storeCheckPassed(set.tag.c_str(), check)) {
            return 1;
        }
        registerPasses(set);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The ratios: a reference measured long before its subject meets another load,
    // so each is measured with its subject in rounds, back to back, and the median
    // of the rounds' ratios taken.
    std::fprintf(notes, "\nratios to the reference: median of %d interleaved rounds\n",
                 interleavedRounds);
    for (const Set& set : sets) {
        const Interleaved figures = interleaved(set);
        std::fprintf(notes, "%-18s reference %6.1f ns/sentence; fix record alone %7.1f ns, "
                            "ratio %4.2f; whole intake %7.1f ns, ratio %4.2f\n",
                     set.tag.c_str(), figures.reference, figures.nmea, figures.nmeaRatio,
                     figures.sensor, figures.sensorRatio);
    }
    return 0;
}
