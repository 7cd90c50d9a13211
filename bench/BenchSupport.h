// What the benchmark programs share: the sentences they feed (the real captures, the
// sample drive or a synthetic one), a live sensor without a host, percentiles, and
// the per-thread counters the kernel keeps in /proc.
#pragma once

#include "sensor/LocationSensor.h"

#include "NmeaText.h"

#include <platform/Com.h>
#include <platform/Kernel.h>
#include <platform/SetupApi.h>
#include <standin/DeviceInterfaces.h>
#include <standin/FrameworkHost.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <utility>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace bench {

namespace fs = std::filesystem;

// ---- Sentences ----

using torven::testing::nmeaSentence;

// What a delivery holds, for the figures by kind: the tag of its one line, or Cut
// for a piece of a stream cut where its lines do not end.
enum class LineKind : std::uint8_t { GGA, GSA, RMC, PZXFI, VTG, GLL, GSV, Other, Cut };
inline constexpr std::size_t lineKindCount = 9;
inline constexpr const char* lineKindNames[lineKindCount] = {
    "GGA", "GSA", "RMC", "PZXFI", "VTG", "GLL", "GSV", "other", "cut"};

inline LineKind lineKind(std::string_view line) {
    constexpr std::pair<std::string_view, LineKind> tags[] = {
        {"$GPGGA,", LineKind::GGA}, {"$GPGSA,", LineKind::GSA}, {"$GPRMC,", LineKind::RMC},
        {"$PZXFI,", LineKind::PZXFI}, {"$GPVTG,", LineKind::VTG}, {"$GPGLL,", LineKind::GLL},
        {"$GPGSV,", LineKind::GSV}};
    for (const auto& [tag, kind] : tags) {
        if (line.substr(0, tag.size()) == tag) {
            return kind;
        }
    }
    return LineKind::Other;
}

// One delivery per line, each a NUL-terminated C string ending in CR LF, as the
// position library hands text over by default; or the same lines' text cut into
// pieces of other sizes (cutDeliveries), as the library may hand it over too.
struct Deliveries {
    std::string name;          // what they are, for the report
    std::vector<std::string> lines;  // the deliveries
    std::vector<LineKind> kinds;     // each delivery's
    std::size_t longest = 0;
    std::size_t sources = 0;   // files read, or 0 for synthetic text
    std::size_t sentences = 0; // the lines the deliveries hold, however cut

    void add(std::string line) {
        longest = std::max(longest, line.size());
        kinds.push_back(lineKind(line));
        lines.push_back(std::move(line));
        ++sentences;
    }
};

// The lines of whole whose tag is one of kinds, one a delivery.
inline Deliveries linesOfKinds(const Deliveries& whole, std::initializer_list<LineKind> kinds,
                               std::string name) {
    Deliveries chosen;
    chosen.name = std::move(name);
    chosen.sources = whole.sources;
    for (std::size_t i = 0; i < whole.lines.size(); ++i) {
        if (std::find(kinds.begin(), kinds.end(), whole.kinds[i]) != kinds.end()) {
            chosen.add(whole.lines[i]);
        }
    }
    return chosen;
}

// The text of whole's lines, cut into pieces of size bytes, or with size 0 of 1 to
// 20 bytes at random (a fixed seed, so that runs compare). Each piece ends where the
// next begins, wherever that falls in a line.
inline Deliveries cutDeliveries(const Deliveries& whole, std::size_t size) {
    std::string text;
    for (const std::string& line : whole.lines) {
        text += line;
    }
    Deliveries cut;
    cut.name = whole.name + (size == 0 ? " cut at random into 1-20 bytes"
                                       : " cut into " + std::to_string(size) + " bytes");
    cut.sources = whole.sources;
    std::uint32_t state = 0x2545F491u;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = size;
        if (size == 0) {
            state ^= state << 13;  // xorshift32
            state ^= state >> 17;
            state ^= state << 5;
            length = 1 + state % 20;
        }
        length = std::min(length, text.size() - at);
        cut.lines.push_back(text.substr(at, length));
        cut.kinds.push_back(LineKind::Cut);
        cut.longest = std::max(cut.longest, length);
        at += length;
    }
    cut.sentences = whole.sentences;
    return cut;
}

// The two hexadecimal digits after a line's last "*", between white space, against
// the XOR of its bytes between "$" and that "*", as the driver checks them.
inline bool checksumHolds(std::string_view line) {
    const std::size_t star = line.rfind('*');
    if (line.empty() || line[0] != '$' || star == std::string_view::npos) {
        return false;
    }
    unsigned sum = 0;
    for (std::size_t i = 1; i < star; ++i) {
        sum ^= static_cast<unsigned char>(line[i]);
    }
    std::string_view digits = line.substr(star + 1);
    const auto space = [](char c) { return std::strchr(" \t\r\n\v\f", c) != nullptr && c != 0; };
    while (!digits.empty() && space(digits.front())) {
        digits.remove_prefix(1);
    }
    while (!digits.empty() && space(digits.back())) {
        digits.remove_suffix(1);
    }
    if (digits.size() != 2 || !std::isxdigit(static_cast<unsigned char>(digits[0])) ||
        !std::isxdigit(static_cast<unsigned char>(digits[1]))) {
        return false;
    }
    return std::stoul(std::string(digits), nullptr, 16) == sum;
}

// The lines of whole the driver takes (a good checksum and one of its tags), or
// with accepted false the ones it drops.
inline Deliveries acceptedLines(const Deliveries& whole, bool accepted, std::string name) {
    Deliveries chosen;
    chosen.name = std::move(name);
    chosen.sources = whole.sources;
    for (std::size_t i = 0; i < whole.lines.size(); ++i) {
        const bool taken = whole.kinds[i] != LineKind::Other && checksumHolds(whole.lines[i]);
        if (taken == accepted) {
            chosen.add(whole.lines[i]);
        }
    }
    return chosen;
}

// The "$" lines of a text, each made a CR LF delivery.
inline void addDollarLines(Deliveries& deliveries, const std::string& content) {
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
            deliveries.add(std::move(delivery));
        }
        start = end + 1;
    }
}

inline bool readFile(const fs::path& path, std::string& content) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) {
        return false;
    }
    content.assign(size, '\0');
    std::ifstream in(path, std::ios::binary);
    return static_cast<bool>(in.read(content.data(), static_cast<std::streamsize>(size)));
}

// The "$" lines of every NAME.log in folder, in name order so that runs compare.
// False, saying why on stdout, when there is nothing to measure.
inline bool loadCaptures(const fs::path& folder, Deliveries& deliveries) {
    deliveries.name = "captures";
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        std::printf("no capture folder at %s\n", folder.c_str());
        return false;
    }
    std::vector<fs::path> captures;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().extension() == ".log" && entry->is_regular_file(error)) {
            captures.push_back(entry->path());
        }
    }
    std::sort(captures.begin(), captures.end());
    for (const fs::path& capture : captures) {
        std::string content;
        if (!readFile(capture, content)) {
            std::printf("cannot read %s\n", capture.c_str());
            return false;
        }
        addDollarLines(deliveries, content);
        ++deliveries.sources;
    }
    if (deliveries.lines.empty()) {
        std::printf("no \"$\" lines in the captures at %s\n", folder.c_str());
        return false;
    }
    return deliveries.longest <= INT_MAX;
}

// The sample drive, when the file is there.
inline bool loadDriveFile(const fs::path& file, Deliveries& deliveries) {
    std::string content;
    if (!readFile(file, content)) {
        return false;
    }
    deliveries.name = "drive";
    deliveries.sources = 1;
    addDollarLines(deliveries, content);
    return !deliveries.lines.empty();
}

inline void formatCoordinate(char* out, std::size_t size, double degrees, int degreeDigits) {
    const double whole = std::floor(degrees);
    std::snprintf(out, size, "%0*d%07.4f", degreeDigits, static_cast<int>(whole),
                  (degrees - whole) * 60.0);
}

// One second of a receiver's output at a fix: GGA, GSA, three GSV, RMC, VTG, GLL
// and the modem's own sentence, the position moving on every epoch; with modemOnly,
// only what the modem sends of it: GGA, GSA, RMC and its own sentence.
inline void addEpoch(Deliveries& deliveries, long epoch, bool modemOnly = false) {
    const long second = epoch % 86400;
    char time[16];
    std::snprintf(time, sizeof time, "%02ld%02ld%02ld.00", second / 3600, second / 60 % 60,
                  second % 60);
    // About 14 m/s to the north-east, wrapping every ten thousand seconds.
    const double step = static_cast<double>(epoch % 10000);
    char latitude[24];
    char longitude[24];
    formatCoordinate(latitude, sizeof latitude, 48.117300 + step * 0.000090, 2);
    formatCoordinate(longitude, sizeof longitude, 11.516700 + step * 0.000130, 3);
    const double altitude = 545.4 + static_cast<double>(epoch % 50) * 0.1;
    const double course = static_cast<double>(epoch % 360);
    const double knots = 27.2 + static_cast<double>(epoch % 7) * 0.1;
    const double errorRadius = 4.0 + static_cast<double>(epoch % 13) * 0.5;

    char body[160];
    std::snprintf(body, sizeof body, "GPGGA,%s,%s,N,%s,E,1,08,0.9,%.1f,M,46.9,M,,", time,
                  latitude, longitude, altitude);
    deliveries.add(nmeaSentence(body));
    deliveries.add(nmeaSentence("GPGSA,A,3,04,05,09,12,17,20,24,28,,,,,1.8,0.9,1.5"));
    if (modemOnly) {
        std::snprintf(body, sizeof body, "GPRMC,%s,A,%s,N,%s,E,%.1f,%.1f,020324,,,A", time,
                      latitude, longitude, knots, course);
        deliveries.add(nmeaSentence(body));
        std::snprintf(body, sizeof body, "PZXFI,%s,%s,N,%s,E,%.1f,%.1f", time, latitude,
                      longitude, altitude, errorRadius);
        deliveries.add(nmeaSentence(body));
        return;
    }
    deliveries.add(nmeaSentence("GPGSV,3,1,12,04,45,120,40,05,30,200,38,09,70,045,44,12,15,300,30"));
    deliveries.add(nmeaSentence("GPGSV,3,2,12,17,60,090,42,20,25,250,35,24,10,180,28,28,50,010,41"));
    deliveries.add(nmeaSentence("GPGSV,3,3,12,02,05,330,,07,08,140,,13,03,060,,29,02,280,"));
    std::snprintf(body, sizeof body, "GPRMC,%s,A,%s,N,%s,E,%.1f,%.1f,020324,,,A", time, latitude,
                  longitude, knots, course);
    deliveries.add(nmeaSentence(body));
    std::snprintf(body, sizeof body, "GPVTG,%.1f,T,%.1f,M,%.1f,N,%.1f,K,A", course,
                  std::fmod(course + 357.0, 360.0), knots, knots * 1.852);
    deliveries.add(nmeaSentence(body));
    std::snprintf(body, sizeof body, "GPGLL,%s,N,%s,E,%s,A,A", latitude, longitude, time);
    deliveries.add(nmeaSentence(body));
    std::snprintf(body, sizeof body, "PZXFI,%s,%s,N,%s,E,%.1f,%.1f", time, latitude, longitude,
                  altitude, errorRadius);
    deliveries.add(nmeaSentence(body));
}

inline constexpr std::size_t sentencesPerEpoch = 9;

inline Deliveries syntheticDrive(long epochs, long firstEpoch = 8 * 3600) {
    Deliveries drive;
    drive.name = "synthetic drive";
    for (long epoch = 0; epoch < epochs; ++epoch) {
        addEpoch(drive, firstEpoch + epoch);
    }
    return drive;
}

// The modem's stream at a fix every second, moving: GGA, GSA, RMC and its own
// sentence each epoch.
inline Deliveries alwaysFixModem(long epochs, long firstEpoch = 8 * 3600) {
    Deliveries stream;
    stream.name = "generated modem stream, always a fix";
    for (long epoch = 0; epoch < epochs; ++epoch) {
        addEpoch(stream, firstEpoch + epoch, true);
    }
    return stream;
}

// The sample drive if it has been made, else a synthetic one of that many epochs.
inline Deliveries sampleOrSyntheticDrive(const fs::path& file, long epochs) {
    Deliveries drive;
    if (loadDriveFile(file, drive)) {
        return drive;
    }
    return syntheticDrive(epochs);
}

// ---- A system folder with the position library, and a live sensor ----

// A temporary system folder holding the stand-in position library where the driver
// looks for it, and the modem's device interfaces registered. Undone on destruction.
class Installation {
public:
    explicit Installation(const char* locationHelper) {
        char pattern[] = "/tmp/torven-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        folder_ = pattern;
        const fs::path umdf = folder_ / "system" / "drivers" / "UMDF";
        fs::create_directories(umdf);
        fs::copy_file(locationHelper, umdf / "LocationHelper.dll");
        setenv("TORVEN_SYSTEM_FOLDER", (folder_ / "system").c_str(), 1);
        standin::setDeviceInterfaces(
            {{GUID_NDIS_LAN_CLASS, adapterPath, true, L"Torven Modem WWAN Adapter"},
             {GUID_DEVINTERFACE_COMPORT, nmeaPortPath, true, L"Torven Modem NMEA Port (COM7)"}});
    }
    ~Installation() {
        standin::clearDeviceInterfaces();
        unsetenv("TORVEN_SYSTEM_FOLDER");
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    const fs::path& folder() const { return folder_; }

    standin::FrameworkHostOptions hostOptions() const {
        standin::FrameworkHostOptions options;
        options.instanceId = instanceId;
        options.propertyStoreFolder = (folder_ / "stores").wstring();
        return options;
    }

    static inline const std::wstring instanceId = L"USB\\VID_1234&PID_5678&MI_02\\6&1A2B3C&0&0002";

private:
    static inline const std::wstring adapterPath =
        L"\\\\?\\usb#vid_1234&pid_5678&mi_00#6&1a2b3c&0&0000#"
        L"{ad498944-762f-11d0-8dcb-00c04fc3358c}\\{5b1e0c7a-3d2f-4c61-9a8e-0f4b6d2c9e17}";
    static inline const std::wstring nmeaPortPath =
        L"\\\\?\\usb#vid_1234&pid_5678&mi_02#6&1a2b3c&0&0002#"
        L"{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

    fs::path folder_;
};

// A sensor as hardware preparation leaves it, on a framework device of its own:
// created and initialised, its position library loaded but not started, so that
// the caller delivers the sentences itself through the callback. The calling thread
// joins the apartment for the sensor's life.
class LiveSensor {
public:
    explicit LiveSensor(const char* locationHelper) : installation_(locationHelper) {
        if (FAILED(CoInitializeEx(nullptr, 0))) {
            fail("CoInitializeEx");
        }
        if (FAILED(standin::createDetachedDevice(installation_.hostOptions(), device_))) {
            fail("createDetachedDevice");
        }
        if (FAILED(torven::LocationSensor::create(sensor_)) ||
            FAILED(sensor_->initialize(Installation::instanceId, device_.get()))) {
            fail("the sensor's creation");
        }
    }
    ~LiveSensor() {
        sensor_ = nullptr;
        device_ = nullptr;
        CoUninitialize();
    }
    LiveSensor(const LiveSensor&) = delete;
    LiveSensor& operator=(const LiveSensor&) = delete;

    torven::LocationSensor& sensor() { return *sensor_.get(); }

private:
    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "bench: %s failed\n", what);
        std::exit(1);
    }

    Installation installation_;
    torven::ComPtr<IWDFDevice> device_;
    torven::ComPtr<torven::LocationSensor> sensor_;
};

// ---- Figures ----

// The value below which the given share of the sorted samples lies (nearest rank).
template <typename T>
T percentile(const std::vector<T>& sorted, double share) {
    if (sorted.empty()) {
        return T{};
    }
    const auto rank =
        static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// ---- Per-thread counters from /proc ----

struct ThreadCounters {
    long voluntarySwitches = 0;
    long involuntarySwitches = 0;
    std::uint64_t runNanoseconds = 0;  // time on a CPU (schedstat)
    std::string name;

    long wakeUps() const { return voluntarySwitches + involuntarySwitches; }
};

inline std::set<pid_t> liveThreads() {
    std::set<pid_t> threads;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return threads;
    }
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            threads.insert(static_cast<pid_t>(std::atol(entry->d_name)));
        }
    }
    closedir(tasks);
    return threads;
}

inline bool readThreadCounters(pid_t thread, ThreadCounters& counters) {
    const std::string folder = "/proc/self/task/" + std::to_string(thread) + "/";
    std::ifstream status(folder + "status");
    if (!status) {
        return false;
    }
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Name:", 0) == 0) {
            counters.name = line.substr(line.find_first_not_of(" \t", 5));
        } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            counters.voluntarySwitches = std::atol(line.c_str() + 24);
        } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            counters.involuntarySwitches = std::atol(line.c_str() + 27);
        }
    }
    std::ifstream schedstat(folder + "schedstat");
    unsigned long long run = 0;
    if (schedstat >> run) {
        counters.runNanoseconds = run;
    }
    return true;
}

// The threads that appeared between two looks.
inline std::vector<pid_t> newThreads(const std::set<pid_t>& before, const std::set<pid_t>& after) {
    std::vector<pid_t> made;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(made));
    return made;
}

inline std::uint64_t threadRunNanoseconds(pid_t thread) {
    ThreadCounters counters;
    return readThreadCounters(thread, counters) ? counters.runNanoseconds : 0;
}

// Resident sizes of the process in KiB, from /proc/self/status.
struct ResidentSize {
    long currentKiB = 0;  // VmRSS
    long peakKiB = 0;     // VmHWM
};

inline ResidentSize residentSize() {
    ResidentSize size;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            size.currentKiB = std::atol(line.c_str() + 6);
        } else if (line.rfind("VmHWM:", 0) == 0) {
            size.peakKiB = std::atol(line.c_str() + 6);
        }
    }
    return size;
}

}  // namespace bench
