// torven-sim's gpsd server as the protocol describes it: what a client is told on
// connecting, the answers to each command, what a TPV and a SKY say of a data
// report, and the replay held for its clients.
#include "GpsdClient.h"
#include "Nmea.h"
#include "SimProcess.h"
#include "TcpFeed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string watchJson = "?WATCH={\"enable\":true,\"json\":true};\n";

// A capture of these sentence bodies in the folder.
std::string captureOf(const TemporaryFolder& folder, const std::vector<std::string>& bodies) {
    const fs::path path = folder.path() / "capture.nmea";
    std::ofstream file(path, std::ios::binary);
    for (const std::string& body : bodies) {
        file << nmeaSentence(body);
    }
    return path.string();
}

TEST(GpsdProtocol, AClientIsToldTheVersionAndAnsweredAsGpsdAnswers) {
    ServedRun run(servedDrive(1));
    ASSERT_NE(run.port(), 0u);
    GpsdClient client(run.port());
    const json version = client.next();
    EXPECT_EQ(version["class"], "VERSION") << "sent on connecting";
    EXPECT_EQ(version["proto_major"], 3);
    EXPECT_TRUE(version["proto_minor"].is_number_integer()) << version;
    EXPECT_TRUE(version["release"].is_string()) << version;

    // Each request is followed by a mark, a command of no meaning, so that the answer
    // is what comes before the mark's ERROR and a request answered with nothing shows.
    const struct {
        const char* legend;
        std::string request;
        std::vector<std::string> answer;
        std::string says;  // in the last record of the answer
    } cases[] = {
        {"the version", "?VERSION;\n", {"VERSION"}, "\"proto_major\":3"},
        {"the devices", "?DEVICES;\n", {"DEVICES"}, "\"path\":\"" + drivePath + "\""},
        {"a poll before any report", "?POLL;\n", {"POLL"}, "\"tpv\":[{\"class\":\"TPV\""},
        {"the watch policy, unchanged", "?WATCH;\n", {"DEVICES", "WATCH"}, "\"enable\":false"},
        {"a line end of CR LF", "?DEVICES;\r\n", {"DEVICES"}, ""},
        {"two commands on a line", "?DEVICES;?POLL;\n", {"DEVICES", "POLL"}, ""},
        {"a command without its ;", "?DEVICES\n", {"DEVICES"}, ""},
        {"semicolons and blanks after a command", "?DEVICES;; ;\n", {"DEVICES"}, ""},
        {"an empty line", "\n", {}, ""},
        {"an unknown command", "?FOO;\n", {"ERROR"}, "Unrecognized request '?FOO'"},
        {"a command in lower case", "?version;\n", {"ERROR"}, "Unrecognized request"},
        {"a request without its ?", "VERSION;\n", {}, ""},
        {"a receiver's probe, as a relaying gpsd sends it", "$PUBX,40,GSV,0,0,0,0*59\r\n", {}, ""},
        {"a binary probe", std::string("\xB5\x62\x0A\x04\x00\x00\x0E\x34\n", 9), {}, ""},
        {"a good command, then a bad one", "?DEVICES;?BAD;\n", {"DEVICES", "ERROR"}, "?BAD"},
        {"an argument to a command that takes none", "?POLL={};\n", {"ERROR"}, "no argument"},
        {"a watch argument that is not an object", "?WATCH=[true];\n", {"ERROR"}, "Invalid WATCH"},
        {"a watch argument that is not closed",
         "?WATCH={\"enable\":true;\n",
         {"ERROR"},
         "Invalid WATCH"},
        {"a watch argument that is not JSON", "?WATCH={enable};\n", {"ERROR"}, "Invalid WATCH"},
        {"enable that is not a boolean",
         "?WATCH={\"enable\":1};\n",
         {"ERROR"},
         "enable is not a boolean"},
        {"raw that is not an integer",
         "?WATCH={\"raw\":\"yes\"};\n",
         {"ERROR"},
         "raw is not an integer"},
        {"watching disabled",
         "?WATCH={\"enable\":false};\n",
         {"DEVICES", "WATCH"},
         "\"enable\":false"},
        {"an attribute of its own is ignored",
         "?WATCH={\"enable\":false,\"colour\":\"red\"};\n",
         {"DEVICES", "WATCH"},
         "\"enable\":false"},
        {"text that is not US-ASCII", "?VERSION;\xC3\xA9\n", {"ERROR"}, "not printable US-ASCII"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::vector<json> answer;
        ASSERT_TRUE(client.send(c.request + "?MARK;\n"));
        for (json record = client.next();
             record.value("message", "").find("'?MARK'") == std::string::npos;
             record = client.next()) {
            ASSERT_TRUE(record.is_object());
            answer.push_back(record);
        }
        EXPECT_EQ(classesOf(answer), c.answer);
        if (!answer.empty()) {
            EXPECT_NE(answer.back().dump().find(c.says), std::string::npos) << answer.back();
        }
    }

    const std::vector<json> polled = client.ask("?POLL;\n", "POLL");
    ASSERT_EQ(polled.size(), 1u);
    EXPECT_EQ(polled[0]["active"], 1);
    EXPECT_EQ(polled[0]["tpv"],
              json::parse("[{\"class\":\"TPV\",\"device\":\"" + drivePath + "\",\"mode\":0}]"))
        << "nothing reported yet: mode 0";
    EXPECT_EQ(polled[0]["sky"][0]["satellites"], json::array());

    // Watching: DEVICES then WATCH, and the policy says which reports come; the replay
    // waits for this client.
    const std::vector<json> watch = client.ask(
        "?WATCH={\"enable\":true,\"json\":true,\"pps\":true,\"timing\":true,\"scaled\":true};\n",
        "WATCH");
    ASSERT_EQ(classesOf(watch), (std::vector<std::string>{"DEVICES", "WATCH"}));
    EXPECT_EQ(watch[1], json::parse("{\"class\":\"WATCH\",\"enable\":true,\"json\":true,"
                                    "\"nmea\":false,\"raw\":0,\"scaled\":true,\"timing\":false,"
                                    "\"split24\":false,\"pps\":false}"))
        << "JSON reports, and no PPS or timing";

    std::vector<json> reports;
    EXPECT_TRUE(client.readToEnd(reports)) << "the connection ends with the run";
    const Finished finished = run.finish();
    EXPECT_EQ(finished.status, 0) << finished.err;
    expectOwed(reports, reportsOwed(records(finished.out)));
}

TEST(GpsdProtocol, ATpvAndASkySayWhatTheSensorReports) {
    const std::string gga = "GPGGA,101500.00,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,47.0,M,,";
    const std::string gsa = "GPGSA,A,3,04,05,09,12,24,,,,,,,,1.8,0.9,1.5";
    const std::string rmc =
        "GPRMC,101500.00,A,4807.0380,N,01131.0000,E,022.4,084.4,221226,003.1,W,A";
    const std::string vtg = "GPVTG,084.4,T,087.5,M,022.4,N,041.5,K,A";
    const std::string pzxfi = "PZXFI,101500.00,4807.038,N,01131.000,E,545.4,5.5";
    const std::string time = "\"time\":\"2026-12-22T10:15:00.000Z\"";
    const std::string position = "\"lat\":48.1173,\"lon\":11.516666666666667";

    // The records without their device, which is the capture's path.
    const struct {
        const char* legend;
        std::vector<std::string> capture;
        std::string tpv;
        std::string sky;
    } cases[] = {
        {"every field",
         {gga, gsa, rmc, vtg, pzxfi},
         // 22.4 knots are 11.5236 m/s.
         "{\"mode\":3," + time + "," + position +
             ",\"altHAE\":592.4,\"altMSL\":545.4,\"geoidSep\":47,\"eph\":5.5,\"track\":84.4,"
             "\"magtrack\":87.5,\"magvar\":-3.1,\"speed\":11.524}",
         "{" + time +
             ",\"hdop\":0.9,\"vdop\":1.5,\"pdop\":1.8,\"nSat\":5,\"uSat\":5,\"satellites\":["
             "{\"PRN\":4,\"used\":true},{\"PRN\":5,\"used\":true},{\"PRN\":9,\"used\":true},"
             "{\"PRN\":12,\"used\":true},{\"PRN\":24,\"used\":true}]}"},
        {"no fix type, course or speed: mode 0 and those left out",
         {gga, pzxfi},
         "{\"mode\":0," + time + "," + position +
             ",\"altHAE\":592.4,\"altMSL\":545.4,\"geoidSep\":47,\"eph\":5.5}",
         "{" + time + ",\"hdop\":0.9,\"nSat\":0,\"uSat\":8,\"satellites\":[]}"},
        {"a GGA without its geoid separation: no height above the ellipsoid",
         {"GPGGA,101500.00,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,,M,,", pzxfi},
         "{\"mode\":0," + time + "," + position + ",\"altMSL\":545.4,\"eph\":5.5}",
         "{" + time + ",\"hdop\":0.9,\"nSat\":0,\"uSat\":8,\"satellites\":[]}"},
        // 545.8 + 47.3 is 593.0999999999999 as a double: both are given to the
        // millimetre.
        {"a height above the ellipsoid with binary noise",
         {"GPGGA,101500.00,4807.0380,N,01131.0000,E,1,08,0.9,545.8,M,47.3,M,,",
          "PZXFI,101500.00,4807.038,N,01131.000,E,545.8,5.5"},
         "{\"mode\":0," + time + "," + position +
             ",\"altHAE\":593.1,\"altMSL\":545.8,\"geoidSep\":47.3,\"eph\":5.5}",
         "{" + time + ",\"hdop\":0.9,\"nSat\":0,\"uSat\":8,\"satellites\":[]}"},
        // The separation is the difference of the two altitudes the sensor holds, and
        // the proprietary sentence writes the sea-level one alone.
        {"a proprietary altitude after the GGA's",
         {gga, "PZXFI,101500.00,4807.038,N,01131.000,E,546.1,5.5"},
         "{\"mode\":0," + time + "," + position +
             ",\"altHAE\":592.4,\"altMSL\":546.1,\"geoidSep\":46.3,\"eph\":5.5}",
         "{" + time + ",\"hdop\":0.9,\"nSat\":0,\"uSat\":8,\"satellites\":[]}"},
        {"headings either side of north: a variation of a few degrees east",
         {"GPVTG,002.0,T,358.5,M,000.0,N,000.0,K,A", pzxfi},
         "{\"mode\":0," + time + "," + position +
             ",\"altMSL\":545.4,\"eph\":5.5,\"track\":2,\"magtrack\":358.5,\"magvar\":3.5,"
             "\"speed\":0}",
         "{" + time + ",\"nSat\":0,\"satellites\":[]}"},
        {"a true heading alone: no variation",
         {"GPVTG,002.0,T,,M,000.0,N,000.0,K,A", pzxfi},
         "{\"mode\":0," + time + "," + position +
             ",\"altMSL\":545.4,\"eph\":5.5,\"track\":2,\"speed\":0}",
         "{" + time + ",\"nSat\":0,\"satellites\":[]}"},
        {"the proprietary sentence alone",
         {pzxfi},
         "{\"mode\":0," + time + "," + position + ",\"altMSL\":545.4,\"eph\":5.5}",
         "{" + time + ",\"nSat\":0,\"satellites\":[]}"},
        {"a 2D fix",
         {"GPGSA,A,2,04,05,09,,,,,,,,,,2.1,1.2,1.7", pzxfi},
         "{\"mode\":2," + time + "," + position + ",\"altMSL\":545.4,\"eph\":5.5}",
         "{" + time +
             ",\"hdop\":1.2,\"vdop\":1.7,\"pdop\":2.1,\"nSat\":3,\"uSat\":3,\"satellites\":["
             "{\"PRN\":4,\"used\":true},{\"PRN\":5,\"used\":true},{\"PRN\":9,\"used\":true}]}"},
        {"no fix",
         {"GPGSA,A,1,,,,,,,,,,,,,99.9,99.9,99.9", pzxfi},
         "{\"mode\":1," + time + "," + position + ",\"altMSL\":545.4,\"eph\":5.5}",
         "{" + time +
             ",\"hdop\":99.9,\"vdop\":99.9,\"pdop\":99.9,\"nSat\":0,\"uSat\":0,"
             "\"satellites\":[]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        TemporaryFolder folder;
        const std::string capture = captureOf(folder, c.capture);
        std::vector<std::string> arguments = servedDrive(1);
        arguments.push_back(capture);
        ServedRun run(arguments);
        ASSERT_NE(run.port(), 0u);
        GpsdClient client(run.port());
        client.ask(watchJson, "WATCH");
        std::vector<json> reports;
        EXPECT_TRUE(client.readToEnd(reports));
        EXPECT_EQ(run.finish().status, 0);
        ASSERT_EQ(reports.size(), 2u);
        json tpv = json::parse(c.tpv);
        tpv["class"] = "TPV";
        tpv["device"] = capture;
        json sky = json::parse(c.sky);
        sky["class"] = "SKY";
        sky["device"] = capture;
        EXPECT_EQ(reports[0], tpv);
        EXPECT_EQ(reports[1], sky);
    }
}

// The sensor leaves READY in a tunnel and reports nothing there; a poll then says
// there is no fix, with the last one's position.
TEST(GpsdProtocol, APollInATunnelSaysNoFix) {
    const std::string fix = nmeaSentence("GPGSA,A,3,04,05,09,12,24,,,,,,,,1.8,0.9,1.5") +
                            nmeaSentence("PZXFI,101500.00,4807.038,N,01131.000,E,545.4,5.5");
    const std::string tunnel = nmeaSentence("PZXFI,101501.00,,,,,,");
    TcpFeed feed(fix + nmeaSentence("PZXFI,101500.50,4807.039,N,01131.000,E,545.4,5.5") + tunnel);
    ServedRun run({"--json", "--clock", fixedClock, "--source", feed.source()});
    ASSERT_NE(run.port(), 0u);
    GpsdClient client(run.port());
    json tpv = json::object();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (tpv.value("mode", -1) != 1 && std::chrono::steady_clock::now() < deadline) {
        const std::vector<json> polled = client.ask("?POLL;\n", "POLL");
        ASSERT_FALSE(polled.empty());
        tpv = polled.back()["tpv"][0];
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(tpv["mode"], 1) << tpv;
    EXPECT_NEAR(tpv["lat"].get<double>(), 48 + 7.039 / 60, 1e-9) << "the last fix";
    run.interrupt();
    std::vector<json> rest;
    EXPECT_TRUE(client.readToEnd(rest));
    const Finished finished = run.finish();
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(recordsOf(records(finished.out), "state").size(), 2u) << "READY, INITIALIZING";
}

TEST(GpsdProtocol, AReplayWaitsUntilItsClientsWatch) {
    ServedRun run(servedDrive(2));
    ASSERT_NE(run.port(), 0u);
    GpsdClient first(run.port());
    GpsdClient idle(run.port());
    first.ask(watchJson, "WATCH");
    idle.next();
    std::this_thread::sleep_for(300ms);
    const std::vector<json> polled = idle.ask("?POLL;\n", "POLL");
    ASSERT_EQ(polled.size(), 1u);
    EXPECT_EQ(polled[0]["tpv"][0]["mode"], 0) << "one of two watching: nothing reported yet";
    idle.close();

    GpsdClient second(run.port());
    second.ask(watchJson, "WATCH");
    // Both read at once: a client left unread while the replay runs falls behind.
    std::vector<json> firstSaw, secondSaw;
    auto firstRead = std::async(std::launch::async, [&] { return first.readToEnd(firstSaw); });
    EXPECT_TRUE(second.readToEnd(secondSaw));
    EXPECT_TRUE(firstRead.get());
    const Finished finished = run.finish();
    EXPECT_EQ(finished.status, 0) << finished.err;
    expectOwed(firstSaw, reportsOwed(records(finished.out)));
    EXPECT_EQ(secondSaw, firstSaw) << "both from the start";
}

TEST(GpsdProtocol, CtrlCWhileWaitingForClientsEndsTheRunCleanly) {
    ServedRun run(servedDrive(1));
    ASSERT_NE(run.port(), 0u);
    GpsdClient client(run.port());
    client.next();
    run.interrupt();
    std::vector<json> rest;
    EXPECT_TRUE(client.readToEnd(rest));
    EXPECT_TRUE(rest.empty());
    const Finished finished = run.finish();
    EXPECT_EQ(finished.status, 130) << finished.err << "a replay cut short before it began";
    const std::vector<json> all = records(finished.out);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["class"], "summary");
    EXPECT_EQ(all.back()["deliveries"], 0);
    EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), 1) << finished.err;
}

}  // namespace
}  // namespace e2e
