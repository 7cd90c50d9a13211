// NMEA for gpsd clients that ask for it, read by clients nobody here wrote: Debian's
// gpspipe -r and gpsmon, and a real gpsd relaying torven-sim's server to gpspipe -w.
#include "GpsdClient.h"
#include "Nmea.h"
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

namespace e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A TCP port nobody listens on just now.
unsigned freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

double field(const Sentence& sentence, std::size_t index) {
    return std::stod(sentence.fields.at(index));
}

TEST(GpsdNmea, GpspipeRawGetsAGgaRmcAndGsaForEachFix) {
    const std::string gpspipe = findProgram("gpspipe");
    if (gpspipe.empty()) {
        GTEST_SKIP() << "gpspipe is not installed (Debian's gpsd-clients; tools/setup installs it)";
    }
    ServedRun run(servedDrive(1));
    ASSERT_NE(run.port(), 0u);
    // VERSION, DEVICES and WATCH, then the first ten fixes.
    SimProcess pipe(OtherProgram{gpspipe},
                    {"-r", "-n", std::to_string(3 + 30), "127.0.0.1:" + std::to_string(run.port())});
    const Finished piped = pipe.finish();
    const Finished ran = run.finish();
    EXPECT_EQ(piped.status, 0) << piped.err;
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::vector<std::string> lines = linesOf(piped.out);
    ASSERT_GE(lines.size(), 33u) << piped.out;
    const json watch = json::parse(lines[2]);
    EXPECT_EQ(watch["class"], "WATCH");
    EXPECT_EQ(watch["nmea"], true);

    const std::vector<json> data = recordsOf(records(ran.out), "data");
    ASSERT_GE(data.size(), 10u);
    for (std::size_t fix = 0; fix < 10; ++fix) {
        SCOPED_TRACE("fix " + std::to_string(fix) + " at " + data[fix]["timestamp"].dump());
        const json& report = data[fix];
        std::vector<Sentence> three;
        for (std::size_t i = 0; i < 3; ++i) {
            std::optional<Sentence> sentence = parseSentence(lines[3 + fix * 3 + i]);
            ASSERT_TRUE(sentence) << "a checksum that holds: " << lines[3 + fix * 3 + i];
            three.push_back(*sentence);
        }
        const Sentence& gga = three[0];
        const Sentence& rmc = three[1];
        const Sentence& gsa = three[2];
        ASSERT_EQ(gga.tag, "GPGGA");
        ASSERT_EQ(rmc.tag, "GPRMC");
        ASSERT_EQ(gsa.tag, "GPGSA");
        const std::string time = report["timestamp"];  // 2026-12-22T12:30:03.000Z
        const std::string hhmmss = time.substr(11, 2) + time.substr(14, 2) + time.substr(17, 2);
        EXPECT_EQ(gga.fields[0].substr(0, 6), hhmmss);
        EXPECT_EQ(rmc.fields[0], gga.fields[0]);
        EXPECT_EQ(rmc.fields[8], time.substr(8, 2) + time.substr(5, 2) + time.substr(2, 2))
            << "the capture's own date";
        EXPECT_NEAR(degrees(gga.fields[1], gga.fields[2], 2), report["latitude_degrees"], 1e-7);
        EXPECT_NEAR(degrees(gga.fields[3], gga.fields[4], 3), report["longitude_degrees"], 1e-7);
        EXPECT_EQ(rmc.fields[2] + rmc.fields[3] + rmc.fields[4] + rmc.fields[5],
                  gga.fields[1] + gga.fields[2] + gga.fields[3] + gga.fields[4]);
        EXPECT_EQ(field(gga, 5), report["fix_quality"]);
        EXPECT_EQ(field(gga, 6), report["satellites_used_count"]);
        EXPECT_NEAR(field(gga, 7), report["horizontal_dilution_of_precision"], 0.05);
        EXPECT_NEAR(field(gga, 8), report["altitude_sealevel_meters"], 0.05);
        EXPECT_NEAR(field(gga, 10),
                    report["altitude_ellipsoid_meters"].get<double>() -
                        report["altitude_sealevel_meters"].get<double>(),
                    0.05);
        EXPECT_EQ(rmc.fields[1], "A");
        EXPECT_NEAR(field(rmc, 6), report["speed_knots"], 0.05);
        EXPECT_NEAR(field(rmc, 7), report["true_heading_degrees"], 0.05);
        EXPECT_NEAR(field(rmc, 9),
                    report["true_heading_degrees"].get<double>() -
                        report["magnetic_heading_degrees"].get<double>(),
                    0.05);
        EXPECT_EQ(rmc.fields[10], "E");
        EXPECT_EQ(field(gsa, 1), report["fix_type"]);
        std::vector<int> prns;
        for (std::size_t i = 2; i < 14; ++i) {
            if (!gsa.fields[i].empty()) {
                prns.push_back(std::stoi(gsa.fields[i]));
            }
        }
        EXPECT_EQ(json(prns), report["satellites_used_prns"]);
        EXPECT_NEAR(field(gsa, 14), report["position_dilution_of_precision"], 0.05);
        EXPECT_NEAR(field(gsa, 15), report["horizontal_dilution_of_precision"], 0.05);
        EXPECT_NEAR(field(gsa, 16), report["vertical_dilution_of_precision"], 0.05);
    }
}

// The tunnel: the sensor leaves READY and reports nothing until it has a fix again,
// and NMEA watchers are told the fix is gone, as gpsd tells them, at once.
TEST(GpsdNmea, GpspipeRawIsToldWhenTheFixIsLost) {
    const std::string gpspipe = findProgram("gpspipe");
    if (gpspipe.empty()) {
        GTEST_SKIP() << "gpspipe is not installed (Debian's gpsd-clients; tools/setup installs it)";
    }
    std::size_t fixes = 0;
    std::size_t lostAfter = 0;  // the fixes before the tunnel
    for (const Event& event : expectedEvents(readFile(drivePath))) {
        if (!event.isState) {
            ++fixes;
        } else if (event.state != "READY" && fixes > 0 && lostAfter == 0) {
            lostAfter = fixes;
        }
    }
    ASSERT_GT(lostAfter, 0u) << "the drive has a tunnel";
    ServedRun run(servedDrive(1));
    ASSERT_NE(run.port(), 0u);
    // VERSION, DEVICES and WATCH, three sentences for each fix before the tunnel, three
    // of no fix, and the first fix after it.
    const std::size_t wanted = 3 + 3 * lostAfter + 3 + 3;
    SimProcess pipe(OtherProgram{gpspipe},
                    {"-r", "-n", std::to_string(wanted), "127.0.0.1:" + std::to_string(run.port())});
    const Finished piped = pipe.finish(60s);
    run.interrupt();
    run.finish();
    EXPECT_EQ(piped.status, 0) << piped.err;
    const std::vector<std::string> lines = linesOf(piped.out);
    ASSERT_GE(lines.size(), wanted);
    std::vector<Sentence> sentences;
    for (std::size_t i = 3; i < wanted; ++i) {
        std::optional<Sentence> sentence = parseSentence(lines[i]);
        ASSERT_TRUE(sentence) << "a checksum that holds: " << lines[i];
        sentences.push_back(*sentence);
    }
    const std::size_t at = 3 * lostAfter;
    const Sentence& lastGga = sentences[at - 3];
    const Sentence& gga = sentences[at];
    const Sentence& rmc = sentences[at + 1];
    const Sentence& gsa = sentences[at + 2];
    ASSERT_EQ(gga.tag, "GPGGA");
    ASSERT_EQ(rmc.tag, "GPRMC");
    ASSERT_EQ(gsa.tag, "GPGSA");
    EXPECT_EQ(lastGga.fields[5], "1") << "the last fix before the tunnel";
    EXPECT_EQ(gga.fields[5], "0") << "quality: no fix";
    EXPECT_EQ(rmc.fields[1], "V");
    EXPECT_EQ(rmc.fields[11], "N") << "mode indicator: not valid";
    EXPECT_EQ(gsa.fields[1], "1");
    EXPECT_EQ(gsa.fields[2], "") << "no satellite used";
    EXPECT_EQ(gsa.fields[14] + gsa.fields[15] + gsa.fields[16], "") << "no dilutions";
    EXPECT_EQ(gga.fields[0], lastGga.fields[0]) << "the time of the fix that was lost";
    EXPECT_EQ(sentences[at + 3].fields[5], "1") << "a fix again after the tunnel";
}

// gpsmon needs no terminal with -a: it asks for raw data, and prints what comes.
TEST(GpsdNmea, GpsmonShowsTheSentences) {
    const std::string gpsmon = findProgram("gpsmon");
    if (gpsmon.empty()) {
        GTEST_SKIP() << "gpsmon is not installed (Debian's gpsd-clients; tools/setup installs it)";
    }
    ServedRun run(servedDrive(1));
    ASSERT_NE(run.port(), 0u);
    SimProcess monitor(OtherProgram{gpsmon}, {"-a", "127.0.0.1:" + std::to_string(run.port())});
    std::string line;
    bool seen = false;
    while (!seen && monitor.readLine(line, 30s)) {
        seen = line.find("$GPRMC,123003.00,A,") != std::string::npos;
    }
    EXPECT_TRUE(seen) << "the first fix as an RMC";
    kill(monitor.pid(), SIGTERM);
    monitor.finish();
    run.finish();
}

// A gpsd relaying this server (gpsd:// is its JSON client of another gpsd) passes
// the reports on to its own clients: its WATCH, sent without a line end, is answered.
TEST(GpsdNmea, ARealGpsdRelaysTheServer) {
    const std::string gpsd = findProgram("gpsd").empty() ? "/usr/sbin/gpsd" : findProgram("gpsd");
    const std::string gpspipe = findProgram("gpspipe");
    if (access(gpsd.c_str(), X_OK) != 0 || gpspipe.empty()) {
        GTEST_SKIP() << "gpsd or gpspipe is not installed (Debian's gpsd and gpsd-clients; "
                        "tools/setup installs them)";
    }
    ServedRun run(servedDrive(1));
    ASSERT_NE(run.port(), 0u);
    const std::string relayPort = std::to_string(freePort());
    SimProcess relay(OtherProgram{gpsd},
                     {"-N", "-n", "-S", relayPort, "gpsd://127.0.0.1:" + std::to_string(run.port())});
    // Up once it takes a connection; a connection that asks for nothing starts no
    // watch, so the replay still waits.
    for (int tries = 0; tries < 200; ++tries) {
        std::this_thread::sleep_for(50ms);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(relayPort)));
        const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (up) {
            break;
        }
    }
    SimProcess pipe(OtherProgram{gpspipe}, {"-w", "-n", "12", "127.0.0.1:" + relayPort});
    const Finished piped = pipe.finish(60s);
    kill(relay.pid(), SIGTERM);
    relay.finish();
    run.interrupt();
    run.finish();
    EXPECT_EQ(piped.status, 0) << piped.err;
    std::vector<json> tpvs;
    for (const json& record : records(piped.out)) {
        // The relay probes its source as it would a receiver: that is no request,
        // and answering it would reach every client of the relay.
        EXPECT_NE(record["class"], "ERROR") << record;
        if (record["class"] == "TPV" && record.value("mode", 0) >= 2) {
            tpvs.push_back(record);
        }
    }
    ASSERT_FALSE(tpvs.empty()) << piped.out;
    EXPECT_EQ(tpvs[0]["time"], "2026-12-22T12:30:03.000Z");
    EXPECT_NEAR(tpvs[0]["lat"].get<double>(), 48.1173, 1e-6);
}

}  // namespace
}  // namespace e2e
