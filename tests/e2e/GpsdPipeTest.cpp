// A gpsd client nobody here wrote: Debian's gpspipe watching the sample drive
// through torven-sim's gpsd server.
#include "GpsdClient.h"
#include "Nmea.h"
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <cmath>

namespace e2e {
namespace {

using nlohmann::json;

// What a TPV says of a data report, and a SKY of its satellites.
void expectTpvOf(const json& tpv, const json& data) {
    EXPECT_EQ(tpv["mode"], data["fix_type"]);
    EXPECT_EQ(tpv["time"], data["timestamp"]);
    EXPECT_EQ(tpv["lat"], data["latitude_degrees"]);
    EXPECT_EQ(tpv["lon"], data["longitude_degrees"]);
    EXPECT_EQ(tpv["altMSL"], data["altitude_sealevel_meters"]);
    // Both to the millimetre: the height above the ellipsoid is a sum.
    EXPECT_NEAR(tpv["altHAE"].get<double>(), data["altitude_ellipsoid_meters"].get<double>(),
                5e-4);
    EXPECT_NEAR(tpv["geoidSep"].get<double>(),
                data["altitude_ellipsoid_meters"].get<double>() -
                    data["altitude_sealevel_meters"].get<double>(),
                5e-4);
    EXPECT_EQ(tpv["eph"], data["error_radius_meters"]);
    EXPECT_EQ(tpv["track"], data["true_heading_degrees"]);
    EXPECT_EQ(tpv["magtrack"], data["magnetic_heading_degrees"]);
    EXPECT_NEAR(tpv["magvar"].get<double>(),
                std::remainder(data["true_heading_degrees"].get<double>() -
                                   data["magnetic_heading_degrees"].get<double>(),
                               360.0),
                5e-4)
        << "east positive";
    EXPECT_NEAR(tpv["speed"].get<double>(), data["speed_knots"].get<double>() * 1852 / 3600, 5e-4)
        << "metres per second";
}

void expectSkyOf(const json& sky, const json& data) {
    EXPECT_EQ(sky["hdop"], data["horizontal_dilution_of_precision"]);
    EXPECT_EQ(sky["pdop"], data["position_dilution_of_precision"]);
    EXPECT_EQ(sky["vdop"], data["vertical_dilution_of_precision"]);
    EXPECT_EQ(sky["uSat"], data["satellites_used_count"]);
    std::vector<int> used;
    for (const json& satellite : sky["satellites"]) {
        EXPECT_EQ(satellite["used"], true);
        used.push_back(satellite["PRN"]);
    }
    EXPECT_EQ(json(used), data["satellites_used_prns"]);
}

TEST(GpsdClients, GpspipeSeesTheDrivesFixesInOrder) {
    const std::string gpspipe = findProgram("gpspipe");
    if (gpspipe.empty()) {
        GTEST_SKIP() << "gpspipe is not installed (Debian's gpsd-clients; tools/setup installs it)";
    }
    const std::vector<Event> events = expectedEvents(readFile(drivePath));
    // VERSION, DEVICES and WATCH, then a TPV and a SKY for each fix, and a TPV of no
    // fix each time the sensor leaves READY (the tunnel).
    std::size_t fixes = 0;
    std::size_t fixesLost = 0;
    for (const Event& event : events) {
        if (!event.isState) {
            ++fixes;
        } else if (event.state != "READY" && fixes > 0) {
            ++fixesLost;
        }
    }
    ASSERT_GT(fixes, 500u);
    ASSERT_EQ(fixesLost, 1u) << "the drive has one tunnel";

    ServedRun run(servedDrive(1));
    ASSERT_NE(run.port(), 0u);
    const std::size_t lines = 3 + 2 * fixes + fixesLost;
    SimProcess pipe(OtherProgram{gpspipe},
                    {"-w", "-n", std::to_string(lines), "127.0.0.1:" + std::to_string(run.port())});
    const Finished piped = pipe.finish();
    const Finished ran = run.finish();
    EXPECT_EQ(piped.status, 0) << piped.err;
    ASSERT_EQ(ran.status, 0) << ran.err;

    const std::vector<json> seen = records(piped.out);
    ASSERT_EQ(seen.size(), lines);
    const std::vector<std::string> classes = classesOf(seen);
    EXPECT_EQ(std::vector<std::string>(classes.begin(), classes.begin() + 3),
              (std::vector<std::string>{"VERSION", "DEVICES", "WATCH"}));
    EXPECT_EQ(seen[1]["devices"][0]["path"], drivePath);

    const std::vector<json> data = recordsOf(records(ran.out), "data");
    ASSERT_EQ(data.size(), fixes);
    std::size_t next = 3;
    std::size_t reported = 0;
    for (const Event& event : events) {
        if (event.isState) {
            if (event.state != "READY" && reported > 0) {
                SCOPED_TRACE("the fix lost after " + data[reported - 1]["timestamp"].dump());
                const json& tpv = seen[next++];
                ASSERT_EQ(tpv["class"], "TPV");
                EXPECT_EQ(tpv["mode"], 1);
                EXPECT_EQ(tpv["lat"], data[reported - 1]["latitude_degrees"]) << "the last fix";
            }
            continue;
        }
        const Fix& fix = event.fix;
        SCOPED_TRACE("fix " + std::to_string(reported) + " of " + fix.time);
        const json& tpv = seen[next++];
        const json& sky = seen[next++];
        ASSERT_EQ(tpv["class"], "TPV");
        ASSERT_EQ(sky["class"], "SKY");
        EXPECT_EQ(tpv["device"], drivePath);
        EXPECT_NEAR(tpv["lat"].get<double>(), fix.latitude, 1e-9);
        EXPECT_NEAR(tpv["lon"].get<double>(), fix.longitude, 1e-9);
        EXPECT_EQ(tpv["eph"].get<double>(), fix.errorRadius);
        expectTpvOf(tpv, data[reported]);
        expectSkyOf(sky, data[reported]);
        ++reported;
    }
}

}  // namespace
}  // namespace e2e
