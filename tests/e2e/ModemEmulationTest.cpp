// Ordinary receivers' captures replayed with --emulate-modem: each one that has
// fixes gives data events, at the positions another decoder read from its GGA
// sentences, within what the modem's $PZXFI keeps of them.
#include "Nmea.h"
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace e2e {
namespace {

using nlohmann::json;

// $PZXFI writes minutes with four decimals: half a ten-thousandth of a minute in
// degrees, and the other decoder's nine decimals of degrees besides.
constexpr double roundingBound = 0.5e-4 / 60 + 1e-9;  // about 8.3e-7 degrees

struct Position {
    double latitude;
    double longitude;
};

// The time of day of an ISO 8601 instant: "00:09:41.000Z".
std::string timeOfDay(const std::string& instant) {
    const size_t t = instant.find('T');
    return t == std::string::npos ? std::string() : instant.substr(t + 1);
}

// A GGA sentence's time as timeOfDay gives it: "123519.5" is "12:35:19.500Z".
std::string ggaTime(const std::string& sentence) {
    const size_t from = sentence.find(',') + 1;
    const std::string field = sentence.substr(from, sentence.find(',', from) - from);
    if (field.size() < 6) {
        return std::string();
    }
    const size_t point = field.find('.');
    std::string fraction = point == std::string::npos ? std::string() : field.substr(point + 1);
    fraction.resize(3, '0');
    return field.substr(0, 2) + ":" + field.substr(2, 2) + ":" + field.substr(4, 2) + "." +
           fraction + "Z";
}

// The positions the other decoder reported, by time of day: those after a GGA
// sentence (of any talker) where it reported one there, else those after the other
// sentences of that time (it reports some epochs' GGA in the RMC's report).
std::multimap<std::string, Position> ggaPositions(const fs::path& chk) {
    std::multimap<std::string, Position> positions;
    std::multimap<std::string, Position> others;
    std::ifstream in(chk, std::ios::binary);
    std::string line;
    std::string sentence;
    while (std::getline(in, line)) {
        if (!line.empty() && (line[0] == '$' || line[0] == '!')) {
            sentence = line;
            continue;
        }
        if (line.empty() || line[0] != '{') {
            continue;
        }
        const json report = json::parse(line, nullptr, false);
        if (report.is_object() && report.value("class", "") == "TPV" && report.contains("lat") &&
            report.contains("lon")) {
            const Position position{report["lat"].get<double>(), report["lon"].get<double>()};
            // A receiver that gives no date gets no time from the other decoder: the
            // GGA's own time stands for it.
            if (sentence.compare(3, 3, "GGA") == 0) {
                positions.emplace(ggaTime(sentence), position);
            } else if (report.contains("time")) {
                others.emplace(timeOfDay(report["time"].get<std::string>()), position);
            }
        }
    }
    std::multimap<std::string, Position> all = positions;
    for (const auto& [time, position] : others) {
        if (positions.count(time) == 0) {
            all.emplace(time, position);
        }
    }
    return all;
}

TEST(ModemEmulation, RealCapturesGiveTheirGgaPositions) {
    std::error_code error;
    if (!fs::is_directory(nmeaFolder, error)) {
        GTEST_SKIP() << "the real captures are not there: " << nmeaFolder;
    }
    std::vector<fs::path> captures;
    for (const auto& entry : fs::directory_iterator(nmeaFolder, error)) {
        if (entry.path().extension() == ".log" && fs::exists(entry.path().string() + ".chk")) {
            captures.push_back(entry.path());
        }
    }
    std::sort(captures.begin(), captures.end());
    size_t withFixes = 0;
    for (const fs::path& capture : captures) {
        SCOPED_TRACE(capture.filename().string());
        const std::multimap<std::string, Position> expected =
            ggaPositions(capture.string() + ".chk");
        if (expected.empty()) {
            continue;  // no GGA with a position
        }
        ++withFixes;
        SimProcess sim({"--json", "--emulate-modem", capture.string()});
        const Finished run = sim.finish();
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("modem emulation on"), std::string::npos) << run.err;
        size_t events = 0;
        size_t compared = 0;
        std::vector<std::string> unmatched;
        std::istringstream out(run.out);
        std::string line;
        while (std::getline(out, line)) {
            const json record = json::parse(line, nullptr, false);
            if (record.value("class", "") == "summary") {
                EXPECT_EQ(record.value("modem_emulation", false), true) << line;
            }
            if (record.value("class", "") != "data") {
                continue;
            }
            ++events;
            const std::string time = timeOfDay(record["timestamp"].get<std::string>());
            const auto [from, to] = expected.equal_range(time);
            if (from == to) {
                // The other decoder reported nothing for this epoch (its last, say).
                unmatched.push_back(time);
                continue;
            }
            ++compared;
            for (auto at = from; at != to; ++at) {
                EXPECT_NEAR(record["latitude_degrees"].get<double>(), at->second.latitude,
                            roundingBound)
                    << line;
                EXPECT_NEAR(record["longitude_degrees"].get<double>(), at->second.longitude,
                            roundingBound)
                    << line;
            }
        }
        EXPECT_GT(events, 0u) << "a capture with fixes gave no data event";
        std::printf("%s: %zu data events, %zu compared; %zu at times not reported\n",
                    capture.filename().string().c_str(), events, compared, unmatched.size());
        EXPECT_GT(compared, 0u);
    }
    EXPECT_GT(withFixes, 0u) << "none of the captures in " << nmeaFolder << " has a fix";
}

}  // namespace
}  // namespace e2e
