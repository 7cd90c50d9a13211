// The bundled sample drive through torven-sim: what an application of the sensor is
// told, and that it is told the same on every run however the text is cut.
#include "Nmea.h"
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <regex>
#include <set>

namespace e2e {
namespace {

using nlohmann::json;

const std::regex bracedGuid("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");

class SampleDrive : public testing::Test {
protected:
    // A replay of the drive as JSON Lines, with a store of the test's own.
    Finished replay(std::vector<std::string> more = {}) {
        std::vector<std::string> arguments{"--json", "--clock", fixedClock, "--store",
                                           (folder.path() / "store").string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return runSim(arguments);
    }

    // The records without the summary, whose deliveries and duration differ
    // between cuttings.
    static std::vector<json> withoutSummary(const std::string& out) {
        std::vector<json> kept;
        for (const json& record : records(out)) {
            if (record["class"] != "summary") {
                kept.push_back(record);
            }
        }
        return kept;
    }

    TemporaryFolder folder;
};

TEST_F(SampleDrive, TheFirstRecordHoldsTheSensorsProperties) {
    const Finished run = replay();
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<json> all = records(run.out);
    ASSERT_FALSE(all.empty());
    const json& properties = all.front();
    EXPECT_EQ(properties["class"], "properties");
    EXPECT_EQ(recordsOf(all, "properties").size(), 1u);

    EXPECT_EQ(properties["friendly_name"], "Modem NMEA Port (COM5)") << "the port's display name";
    EXPECT_EQ(properties["manufacturer"], "Marrowen Incorporated");
    EXPECT_EQ(properties["model"], "88");
    EXPECT_EQ(properties["serial_number"], "usb\\vid_1234&pid_5678&mi_02\\7&2b3c4d5e&0&0002")
        << "the default instance identifier, lower case";
    EXPECT_TRUE(std::regex_match(properties["persistent_unique_id"].get<std::string>(), bracedGuid))
        << properties["persistent_unique_id"];
    EXPECT_EQ(properties["state"], "NO_DATA");
    EXPECT_EQ(properties["type"], "{ED4CA589-327A-4FF9-A560-91DA4B48275E}")
        << "a GPS location sensor";
    EXPECT_EQ(properties["category"], "{BFA794E4-F964-4FDB-90F6-51056BFE4B44}") << "location";
    EXPECT_EQ(properties["object_id"], "TorvenLocation");
    EXPECT_EQ(properties["min_report_interval"], 100);
    EXPECT_EQ(properties["desired_accuracy"], 0);
}

TEST_F(SampleDrive, StateChangesAndDataReportsFollowTheProprietarySentences) {
    const std::vector<Event> expected = expectedEvents(readFile(drivePath));
    ASSERT_GT(expected.size(), 100u) << "the drive reports a fix most seconds";

    const Finished run = replay();
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<json> events;
    for (const json& record : records(run.out)) {
        if (record["class"] == "state" || record["class"] == "data") {
            events.push_back(record);
        }
    }
    ASSERT_EQ(events.size(), expected.size());
    std::vector<std::string> states;
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i) + ": " + events[i].dump());
        const Event& want = expected[i];
        ASSERT_EQ(events[i]["class"], want.isState ? "state" : "data");
        if (want.isState) {
            states.push_back(events[i]["state"]);
            EXPECT_EQ(events[i]["state"], want.state);
            EXPECT_EQ(events[i]["value"], want.state == "READY" ? 0 : 3);
            continue;
        }
        const json& data = events[i];
        EXPECT_NEAR(data["latitude_degrees"].get<double>(), want.fix.latitude, 1e-9);
        EXPECT_NEAR(data["longitude_degrees"].get<double>(), want.fix.longitude, 1e-9);
        EXPECT_EQ(data["error_radius_meters"].get<double>(), want.fix.errorRadius);
        EXPECT_EQ(data["altitude_sealevel_meters"].get<double>(), want.fix.altitude);
        // The drive's GGA sentences give the same sea-level altitude and put the geoid
        // 47.3 m above the ellipsoid.
        EXPECT_NEAR(data["altitude_ellipsoid_meters"].get<double>(), want.fix.altitude + 47.3,
                    1e-9);
        const std::string time = want.fix.time;
        EXPECT_EQ(data["timestamp"], "2026-12-22T" + time.substr(0, 2) + ":" + time.substr(2, 2) +
                                         ":" + time.substr(4, 2) + ".000Z")
            << "the sentence's time on the clock's date";
        EXPECT_EQ(data.size(), 17u) << "the class and the sixteen data fields";
    }
    EXPECT_EQ(states, (std::vector<std::string>{"READY", "INITIALIZING", "READY"}))
        << "ready at the first fix, initializing in the tunnel, ready after it";

    const json summary = records(run.out).back();
    EXPECT_EQ(summary["class"], "summary");
    EXPECT_EQ(summary["state_events"], 3);
    EXPECT_EQ(summary["data_events"], expected.size() - 3);
    EXPECT_EQ(summary["deliveries"], linesOf(readFile(drivePath)).size()) << "a line each";
}

TEST_F(SampleDrive, EveryRunAndEveryCuttingPrintsTheSame) {
    const Finished first = replay();
    ASSERT_EQ(first.status, 0) << first.err;
    const std::vector<json> reference = withoutSummary(first.out);
    ASSERT_GT(reference.size(), 100u);

    const struct {
        const char* legend;
        std::vector<std::string> cutting;
    } cases[] = {
        {"lines again", {}},
        {"random cuts", {"--chunk", "random"}},
        {"random cuts of another seed", {"--chunk", "random", "--seed", "90210"}},
        {"one byte at a time", {"--chunk", "1"}},
        {"seven bytes", {"--chunk", "7"}},
        {"the longest random cut", {"--chunk", "20"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const Finished run = replay(c.cutting);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(withoutSummary(run.out), reference);
    }
}

TEST_F(SampleDrive, TheReadableTableShowsTheSameEvents) {
    const std::string store = (folder.path() / "store").string();
    const Finished table = runSim({"--clock", fixedClock, "--store", store});
    const Finished again = runSim({"--clock", fixedClock, "--store", store});
    const Finished jsonRun = replay();
    ASSERT_EQ(table.status, 0) << table.err;
    ASSERT_EQ(jsonRun.status, 0) << jsonRun.err;

    // The same text every run, but for the duration on the last line.
    const auto body = [](const std::string& out) { return out.substr(0, out.rfind(" in ")); };
    EXPECT_EQ(body(table.out), body(again.out));

    const std::vector<std::string> lines = linesOf(table.out);
    ASSERT_GT(lines.size(), 14u);
    EXPECT_EQ(lines[0], "Sensor properties");
    EXPECT_EQ(lines[1], "  friendly name         Modem NMEA Port (COM5)");
    std::size_t dataLines = 0;
    std::vector<std::string> stateLines;
    for (const std::string& line : lines) {
        dataLines += line.rfind("data ", 0) == 0;
        if (line.rfind("state ", 0) == 0) {
            stateLines.push_back(line);
        }
    }
    const std::vector<json> all = records(jsonRun.out);
    EXPECT_EQ(dataLines, recordsOf(all, "data").size());
    EXPECT_EQ(stateLines, (std::vector<std::string>{"state  READY (0)", "state  INITIALIZING (3)",
                                                    "state  READY (0)"}));
    EXPECT_NE(table.out.find("\n4801 deliveries, " + std::to_string(dataLines) +
                             " data events, 3 state changes in "),
              std::string::npos)
        << lines.back();
}

TEST_F(SampleDrive, StandardInputReplaysLikeTheFile) {
    const Finished file = replay();
    const Finished piped = runSim(
        {"--json", "--clock", fixedClock, "--store", (folder.path() / "store").string(), "-"},
        readFile(drivePath));
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(withoutSummary(piped.out), withoutSummary(file.out));
}

// Every report and every read is dated by a sentence or by its post: none by the
// zero FILETIME, 1601-01-01.
TEST_F(SampleDrive, NothingIsDatedByTheZeroFileTime) {
    const Finished run = replay({"--poll"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::size_t dated = 0;
    for (const json& record : records(run.out)) {
        if (record.contains("timestamp") && record["timestamp"].is_string()) {
            ++dated;
            EXPECT_NE(record["timestamp"].get<std::string>().rfind("1601-", 0), 0u)
                << record.dump();
        }
    }
    EXPECT_GT(dated, 1000u);
}

TEST_F(SampleDrive, NumbersPrintAsTheShortestTextThatReadsBack) {
    const Finished run = replay({"--poll"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::set<std::string> singles{"horizontal_dilution_of_precision",
                                        "magnetic_heading_degrees",
                                        "position_dilution_of_precision",
                                        "speed_knots",
                                        "true_heading_degrees",
                                        "vertical_dilution_of_precision"};
    const std::set<std::string> doubles{"altitude_ellipsoid_meters", "altitude_sealevel_meters",
                                        "error_radius_meters", "latitude_degrees",
                                        "longitude_degrees"};
    const std::regex number("\"([a-z_]+)\":(-?[0-9][0-9.eE+-]*)");
    std::size_t checked = 0;
    for (const std::string& line : linesOf(run.out)) {
        for (auto match = std::sregex_iterator(line.begin(), line.end(), number);
             match != std::sregex_iterator(); ++match) {
            const std::string name = (*match)[1];
            const std::string text = (*match)[2];
            char shortest[64];
            if (singles.count(name) != 0) {
                const float value = std::strtof(text.c_str(), nullptr);
                *std::to_chars(shortest, shortest + sizeof shortest, value).ptr = '\0';
            } else if (doubles.count(name) != 0) {
                const double value = std::strtod(text.c_str(), nullptr);
                *std::to_chars(shortest, shortest + sizeof shortest, value).ptr = '\0';
            } else {
                continue;
            }
            EXPECT_EQ(text, shortest) << name << " in " << line;
            ++checked;
        }
    }
    EXPECT_GT(checked, 50000u);

    // Before the first fix the position has never been written.
    const json first = recordsOf(records(run.out), "fields").at(0);
    EXPECT_EQ(first["timestamp"], "2026-12-22T12:30:00.000Z");
    EXPECT_EQ(first["fix_quality"], 0);
    EXPECT_EQ(first["horizontal_dilution_of_precision"], 99.9);
    for (const char* empty : {"latitude_degrees", "longitude_degrees", "altitude_sealevel_meters",
                              "error_radius_meters", "satellites_used_prns", "speed_knots"}) {
        EXPECT_TRUE(first[empty].is_null()) << empty << " = " << first[empty];
    }
}

TEST(SampleDriveData, IsWhatTheGeneratorMakes) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 is not installed (tools/setup installs it)";
    }
    TemporaryFolder folder;
    const fs::path made = folder.path() / "drive.nmea";
    const std::string command = "python3 " + std::string(TORVEN_MAKE_DRIVE) + " " + made.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_TRUE(readFile(made) == readFile(drivePath))
        << "data/drive.nmea differs from what tools/make-drive makes; run tools/make-drive";
}

}  // namespace
}  // namespace e2e
