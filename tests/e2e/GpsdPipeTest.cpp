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

std::vector<Fix> drivesFixes() {
    std::vector<Fix> fixes;
    for (const Event& event : expectedEvents(readFile(drivePath))) {
        if (!event.isState) {
            fixes.push_back(event.fix);
        }
    }
    return fixes;
}

// What a TPV says of a data report, and a SKY of its satellites.
void expectTpvOf(const json& tpv, const json& data) {
    EXPECT_EQ(tpv["mode"], data["fix_type"]);
    EXPECT_EQ(tpv["time"], data["timestamp"]);
    EXPECT_EQ(tpv["lat"], data["latitude_degrees"]);
    EXPECT_EQ(tpv["lon"], data["longitude_degrees"]);
    EXPECT_EQ(tpv["altMSL"], data["altitude_sealevel_meters"]);
    EXPECT_EQ(tpv["altHAE"], data["altitude_ellipsoid_meters"]);
    EXPECT_EQ(tpv["eph"], data["error_radius_meters"]);
    EXPECT_EQ(tpv["track"], data["true_heading_degrees"]);
    EXPECT_EQ(tpv["magtrack"], data["magnetic_heading_degrees"]);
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
    const std::vector<Fix> fixes = drivesFixes();
    ASSERT_GT(fixes.size(), 500u);

    ServedRun run(servedDrive(1));
    ASSERT_NE(run.port(), 0u);
    // VERSION, DEVICES and WATCH, then a TPV and a SKY for each fix.
    const std::size_t lines = 3 + 2 * fixes.size();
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
    ASSERT_EQ(data.size(), fixes.size());
    for (std::size_t i = 0; i < fixes.size(); ++i) {
        SCOPED_TRACE("fix " + std::to_string(i) + " of " + fixes[i].time);
        const json& tpv = seen[3 + 2 * i];
        const json& sky = seen[4 + 2 * i];
        ASSERT_EQ(tpv["class"], "TPV");
        ASSERT_EQ(sky["class"], "SKY");
        EXPECT_EQ(tpv["device"], drivePath);
        EXPECT_NEAR(tpv["lat"].get<double>(), fixes[i].latitude, 1e-9);
        EXPECT_NEAR(tpv["lon"].get<double>(), fixes[i].longitude, 1e-9);
        EXPECT_EQ(tpv["eph"].get<double>(), fixes[i].errorRadius);
        expectTpvOf(tpv, data[i]);
        expectSkyOf(sky, data[i]);
    }
}

}  // namespace
}  // namespace e2e
