// Crafted sentences through torven-sim, read back with --json --poll the way an
// application sees them: an empty last field, fixes around midnight and in a leap
// second, sentences cut short or ended by a carriage return alone, and the height
// above the ellipsoid. Each capture is replayed under several cuttings, which must
// all tell the same.
#include "Nmea.h"
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace e2e {
namespace {

using nlohmann::json;

// "$" body "*" checksum and a carriage return alone.
std::string withCarriageReturn(const std::string& body) {
    std::string text = nmeaSentence(body);
    text.pop_back();
    return text;
}

// nmeaSentence without its CR LF: what is left when the line end was lost.
std::string withoutLineEnd(const std::string& body) {
    std::string text = nmeaSentence(body);
    text.resize(text.size() - 2);
    return text;
}

const std::string fixA = "PZXFI,123519.00,4807.038,N,01131.000,E,545.4,5.0";
const std::string fixB = "PZXFI,123520.00,4807.100,N,01131.000,E,545.6,5.0";
const std::string fixC = "PZXFI,123521.00,4807.200,N,01131.000,E,545.8,4.0";

// What the run told: its state changes, its data reports and the fields read after
// the last delivery.
struct Told {
    std::vector<std::string> states;
    std::vector<json> data;
    json lastFields;
};

struct Case {
    const char* legend;
    std::string capture;
    std::string clock;
    // Whole lines are left out where the text has no line feeds to cut at.
    bool byLine;
    std::function<void(const Told&)> check;
};

const std::string noon = "2026-12-22T12:00:00Z";

std::vector<Case> cases() {
    return {
        {"an empty last field leaves no error radius: the fix is incomplete",
         nmeaSentence(fixA) + nmeaSentence("PZXFI,123520.00,4807.100,N,01131.000,E,"), noon, true,
         [](const Told& told) {
             EXPECT_EQ(told.states, (std::vector<std::string>{"READY", "INITIALIZING"}));
             ASSERT_EQ(told.data.size(), 1u) << "the incomplete fix is not reported";
             EXPECT_EQ(told.data[0]["latitude_degrees"], 48 + 7.038 / 60);
             // The stored fields keep what the incomplete sentence did not carry.
             EXPECT_EQ(told.lastFields["latitude_degrees"], 48 + 7.1 / 60);
             EXPECT_EQ(told.lastFields["error_radius_meters"], 5.0);
             EXPECT_EQ(told.lastFields["altitude_sealevel_meters"], 545.4);
         }},
        {"a fix just before midnight, read just after it, keeps its day",
         nmeaSentence("PZXFI,235959.90,4807.038,N,01131.000,E,545.4,5.0"), "2026-12-22T00:00:01Z",
         true,
         [](const Told& told) {
             ASSERT_EQ(told.data.size(), 1u);
             EXPECT_EQ(told.data[0]["timestamp"], "2026-12-21T23:59:59.900Z");
         }},
        {"a fix of the new year, read just before it",
         nmeaSentence("GPGGA,000000.50,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
         "2026-12-31T23:59:59Z", true,
         [](const Told& told) {
             EXPECT_EQ(told.lastFields["timestamp"], "2027-01-01T00:00:00.500Z");
         }},
        {"a fix far from midnight keeps the clock's date",
         nmeaSentence("GPGGA,163000.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
         "2026-12-22T08:00:00Z", true,
         [](const Told& told) {
             EXPECT_EQ(told.lastFields["timestamp"], "2026-12-22T16:30:00.000Z");
         }},
        {"the leap second is the last millisecond of its day",
         nmeaSentence("PZXFI,235960.50,4807.038,N,01131.000,E,545.4,5.0"), "2016-12-31T23:59:59Z",
         true,
         [](const Told& told) {
             ASSERT_EQ(told.data.size(), 1u);
             EXPECT_EQ(told.data[0]["timestamp"], "2016-12-31T23:59:59.999Z");
         }},
        {"a sentence that lost its line end is dropped, the next is reported",
         nmeaSentence(fixA) + withoutLineEnd(fixB).substr(0, 25) + nmeaSentence(fixC), noon, true,
         [](const Told& told) {
             EXPECT_EQ(told.states, (std::vector<std::string>{"READY"}));
             ASSERT_EQ(told.data.size(), 2u);
             EXPECT_EQ(told.data[1]["latitude_degrees"], 48 + 7.2 / 60);
             EXPECT_EQ(told.data[1]["error_radius_meters"], 4.0);
         }},
        {"a whole sentence that lost its CR LF is dropped as well",
         nmeaSentence(fixA) + withoutLineEnd(fixB) + nmeaSentence(fixC), noon, true,
         [](const Told& told) {
             ASSERT_EQ(told.data.size(), 2u);
             EXPECT_EQ(told.data[1]["latitude_degrees"], 48 + 7.2 / 60);
         }},
        {"carriage returns alone: each fix is reported when the next sentence begins",
         withCarriageReturn(fixA) + withCarriageReturn(fixB) + withCarriageReturn(fixC) +
             withCarriageReturn("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"),
         noon, false,
         [](const Told& told) {
             EXPECT_EQ(told.states, (std::vector<std::string>{"READY"}));
             ASSERT_EQ(told.data.size(), 3u);
             EXPECT_EQ(told.data[0]["latitude_degrees"], 48 + 7.038 / 60);
             EXPECT_EQ(told.data[1]["latitude_degrees"], 48 + 7.1 / 60);
             EXPECT_EQ(told.data[2]["latitude_degrees"], 48 + 7.2 / 60);
             EXPECT_EQ(told.lastFields["true_heading_degrees"], nullptr)
                 << "the last sentence waits for the next to begin";
         }},
        {"the height above the ellipsoid: sea level plus the geoid separation",
         nmeaSentence("GPGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") +
             nmeaSentence(fixA),
         noon, true,
         [](const Told& told) {
             ASSERT_EQ(told.data.size(), 1u);
             EXPECT_DOUBLE_EQ(told.data[0]["altitude_ellipsoid_meters"].get<double>(), 592.3);
             EXPECT_EQ(told.data[0]["altitude_sealevel_meters"], 545.4);
         }},
        {"a fix at a time of day no clock shows is dated by its post, not by an earlier "
         "sentence nor as 1601",
         nmeaSentence("GPGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") +
             nmeaSentence("PZXFI,246199.00,4807.038,N,01131.000,E,545.4,5.0"),
         noon, true,
         [](const Told& told) {
             ASSERT_EQ(told.data.size(), 1u);
             EXPECT_EQ(told.data[0]["timestamp"], "2026-12-22T12:00:00.000Z");
         }},
        {"an error radius of 0 is no error radius: the fix is lost",
         nmeaSentence(fixA) + nmeaSentence("PZXFI,123520.00,4807.100,N,01131.000,E,545.4,0"), noon,
         true,
         [](const Told& told) {
             EXPECT_EQ(told.states, (std::vector<std::string>{"READY", "INITIALIZING"}));
             ASSERT_EQ(told.data.size(), 1u) << "the fix without a radius is not reported";
             EXPECT_EQ(told.lastFields["error_radius_meters"], 5.0);
         }},
        {"67 minutes of latitude are no latitude, in a fix or in a GGA",
         nmeaSentence(fixA) +
             nmeaSentence("GPGGA,123520.00,4867.040,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") +
             nmeaSentence("PZXFI,123521.00,4867.040,N,01131.000,E,545.4,5.0"),
         noon, true,
         [](const Told& told) {
             EXPECT_EQ(told.states, (std::vector<std::string>{"READY", "INITIALIZING"}));
             ASSERT_EQ(told.data.size(), 1u);
             EXPECT_EQ(told.lastFields["latitude_degrees"], 48 + 7.038 / 60);
         }},
        {"a GSA without PRNs leaves no PRNs of the fix before beside its count of 0",
         nmeaSentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1") + nmeaSentence(fixA) +
             nmeaSentence("GPGSA,A,1,,,,,,,,,,,,,99.0,99.0,99.0") + nmeaSentence(fixB),
         noon, true,
         [](const Told& told) {
             ASSERT_EQ(told.data.size(), 2u);
             EXPECT_EQ(told.data[0]["satellites_used_count"], 5);
             EXPECT_EQ(told.data[0]["satellites_used_prns"], json::array({4, 5, 9, 12, 24}));
             EXPECT_EQ(told.data[1]["satellites_used_count"], 0);
             EXPECT_EQ(told.data[1]["satellites_used_prns"], nullptr);
         }},
        {"a GGA without its geoid separation has no height above the ellipsoid",
         nmeaSentence("GPGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,") +
             nmeaSentence(fixA),
         noon, true,
         [](const Told& told) {
             ASSERT_EQ(told.data.size(), 1u);
             EXPECT_EQ(told.data[0]["altitude_ellipsoid_meters"], nullptr);
             EXPECT_EQ(told.data[0]["altitude_sealevel_meters"], 545.4);
         }},
    };
}

Told toldBy(const Finished& run) {
    Told told;
    const std::vector<json> all = records(run.out);
    for (const json& state : recordsOf(all, "state")) {
        told.states.push_back(state["state"]);
    }
    told.data = recordsOf(all, "data");
    const std::vector<json> fields = recordsOf(all, "fields");
    if (!fields.empty()) {
        told.lastFields = fields.back();
    }
    return told;
}

TEST(CraftedSentences, EachTellsAnApplicationTheSameHoweverItIsCut) {
    const std::vector<std::vector<std::string>> lineCuttings = {{}};
    const std::vector<std::vector<std::string>> otherCuttings = {
        {"--chunk", "random"},
        {"--chunk", "random", "--seed", "90210"},
        {"--chunk", "1"},
        {"--chunk", "7"},
    };
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.legend);
        TemporaryFolder folder;
        const fs::path capture = folder.path() / "capture.nmea";
        std::ofstream(capture, std::ios::binary) << c.capture;

        std::vector<std::vector<std::string>> cuttings = otherCuttings;
        if (c.byLine) {
            cuttings.insert(cuttings.begin(), lineCuttings.begin(), lineCuttings.end());
        }
        std::vector<json> reference;
        for (const std::vector<std::string>& cutting : cuttings) {
            std::string legend = "cut by line";
            if (!cutting.empty()) {
                legend.clear();
                for (const std::string& argument : cutting) {
                    legend += (legend.empty() ? "" : " ") + argument;
                }
            }
            SCOPED_TRACE(legend);
            std::vector<std::string> arguments{"--json", "--poll", "--clock", c.clock, "--store",
                                               (folder.path() / "store").string()};
            arguments.insert(arguments.end(), cutting.begin(), cutting.end());
            arguments.push_back(capture.string());
            const Finished run = runSim(arguments);
            ASSERT_EQ(run.status, 0) << run.err;
            const Told told = toldBy(run);
            c.check(told);

            std::vector<json> events = told.data;
            for (const std::string& state : told.states) {
                events.push_back(state);
            }
            events.push_back(told.lastFields);
            if (reference.empty()) {
                reference = events;
            } else {
                EXPECT_EQ(events, reference) << "unlike the first cutting";
            }
        }
    }
}

}  // namespace
}  // namespace e2e
