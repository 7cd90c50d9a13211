// --poll on the real receiver captures: after each delivered sentence the data
// fields an application reads hold that $GP sentence's values.
#include "Nmea.h"
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace e2e {
namespace {

using nlohmann::json;

// AboveEllipsoid: the field plus the sea-level altitude before it, GGA's field 8.
enum class Kind { Latitude, Longitude, Double, Single, Integer, Time, AboveEllipsoid };

// Which field of which sentence lands in which data field. A sentence with a status
// field counts only with status A.
const struct FieldCheck {
    const char* tag;
    int statusField;  // -1: none
    std::size_t field;
    Kind kind;
    const char* name;
} checks[] = {
    {"GPGGA", -1, 0, Kind::Time, "timestamp"},
    {"GPGGA", -1, 1, Kind::Latitude, "latitude_degrees"},
    {"GPGGA", -1, 3, Kind::Longitude, "longitude_degrees"},
    {"GPGGA", -1, 5, Kind::Integer, "fix_quality"},
    {"GPGGA", -1, 6, Kind::Integer, "satellites_used_count"},
    {"GPGGA", -1, 7, Kind::Single, "horizontal_dilution_of_precision"},
    {"GPGGA", -1, 8, Kind::Double, "altitude_sealevel_meters"},
    // The height above the ellipsoid: the sea-level altitude plus the geoid separation.
    {"GPGGA", -1, 10, Kind::AboveEllipsoid, "altitude_ellipsoid_meters"},
    {"GPRMC", 1, 0, Kind::Time, "timestamp"},
    {"GPRMC", 1, 2, Kind::Latitude, "latitude_degrees"},
    {"GPRMC", 1, 4, Kind::Longitude, "longitude_degrees"},
    {"GPRMC", 1, 6, Kind::Single, "speed_knots"},
    {"GPRMC", 1, 7, Kind::Single, "true_heading_degrees"},
    {"GPVTG", -1, 0, Kind::Single, "true_heading_degrees"},
    {"GPVTG", -1, 2, Kind::Single, "magnetic_heading_degrees"},
    {"GPVTG", -1, 4, Kind::Single, "speed_knots"},
    {"GPGLL", 5, 0, Kind::Latitude, "latitude_degrees"},
    {"GPGLL", 5, 2, Kind::Longitude, "longitude_degrees"},
    {"GPGLL", 5, 4, Kind::Time, "timestamp"},
    {"GPGSA", -1, 1, Kind::Integer, "fix_type"},
    {"GPGSA", -1, 14, Kind::Single, "position_dilution_of_precision"},
    {"GPGSA", -1, 15, Kind::Single, "horizontal_dilution_of_precision"},
    {"GPGSA", -1, 16, Kind::Single, "vertical_dilution_of_precision"},
};

// The captures' times of day lie all round the clock: at noon each is within twelve
// hours of the clock on the clock's own date.
const std::string noonClock = "2026-12-22T12:00:00Z";

// hhmmss.sss on the clock's date, as the sensor makes a timestamp of it.
std::string timestampOf(const std::string& text) {
    char clock[32];
    std::snprintf(clock, sizeof clock, "%010.3f", std::strtod(text.c_str(), nullptr));
    return noonClock.substr(0, 11) + std::string(clock, 2) + ":" + std::string(clock + 2, 2) +
           ":" + std::string(clock + 4, 2) + "." + std::string(clock + 7, 3) + "Z";
}

// Adds a failure for each data field that does not show the sentence's value;
// returns how many fields were compared.
int compare(const Sentence& sentence, const json& fields) {
    int compared = 0;
    for (const FieldCheck& check : checks) {
        if (sentence.tag != check.tag || check.field >= sentence.fields.size() ||
            sentence.fields[check.field].empty() ||
            (check.statusField >= 0 && sentence.fields[check.statusField] != "A")) {
            continue;
        }
        const std::string& text = sentence.fields[check.field];
        const json& shown = fields[check.name];
        SCOPED_TRACE(std::string(check.tag) + " field " + std::to_string(check.field) + " \"" +
                     text + "\" as " + check.name + " = " + shown.dump());
        ++compared;
        switch (check.kind) {
        case Kind::Latitude:
        case Kind::Longitude: {
            const std::string& hemisphere = sentence.fields.at(check.field + 1);
            EXPECT_DOUBLE_EQ(shown.get<double>(),
                             degrees(text, hemisphere, check.kind == Kind::Latitude ? 2 : 3));
            break;
        }
        case Kind::Double:
            EXPECT_EQ(shown.get<double>(), std::strtod(text.c_str(), nullptr));
            break;
        case Kind::AboveEllipsoid:
            // Without a sea-level altitude the field keeps an earlier sentence's value.
            if (sentence.fields[8].empty()) {
                --compared;
                break;
            }
            EXPECT_EQ(shown.get<double>(), std::strtod(sentence.fields[8].c_str(), nullptr) +
                                               std::strtod(text.c_str(), nullptr));
            break;
        case Kind::Single:
            EXPECT_EQ(static_cast<float>(shown.get<double>()),
                      static_cast<float>(std::strtod(text.c_str(), nullptr)));
            break;
        case Kind::Integer:
            EXPECT_EQ(shown.get<long>(), std::atol(text.c_str()));
            break;
        case Kind::Time:
            EXPECT_EQ(shown, timestampOf(text));
            break;
        }
    }
    if (sentence.tag == "GPGSA" && sentence.fields.size() > 13) {
        std::vector<long> prns;
        for (std::size_t field = 2; field <= 13; ++field) {
            if (!sentence.fields[field].empty()) {
                prns.push_back(std::atol(sentence.fields[field].c_str()));
            }
        }
        EXPECT_EQ(fields["satellites_used_count"], prns.size()) << "GSA's used satellites";
        if (prns.empty()) {
            EXPECT_EQ(fields["satellites_used_prns"], nullptr) << "no PRNs of an earlier GSA";
        } else {
            EXPECT_EQ(fields["satellites_used_prns"].get<std::vector<long>>(), prns);
        }
        ++compared;
    }
    return compared;
}

TEST(Poll, EachSharedCaptureSentenceShowsInTheDataFields) {
    if (!fs::is_directory(nmeaFolder)) {
        GTEST_SKIP() << "no real captures at " << nmeaFolder;
    }
    TemporaryFolder folder;
    int compared = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(nmeaFolder)) {
        if (entry.path().extension() != ".log") {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        // Its sentences, good and bad, one delivery each; comments and binary lines
        // have no values to look for.
        std::string capture;
        std::vector<std::string> sentences;
        for (const std::string& line : linesOf(readFile(entry.path()))) {
            if (line.rfind("$", 0) == 0 && line.size() < 4000 &&
                line.find('\0') == std::string::npos) {
                sentences.push_back(line);
                capture += line + "\n";
            }
        }
        const fs::path path = folder.path() / entry.path().filename();
        std::ofstream(path, std::ios::binary) << capture;

        const Finished run = runSim({"--json", "--poll", "--no-subscribe", "--clock", noonClock,
                                     "--store", (folder.path() / "store").string(), path.string()});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<json> fields = recordsOf(records(run.out), "fields");
        ASSERT_EQ(fields.size(), sentences.size()) << "one read after each delivery";
        EXPECT_TRUE(recordsOf(records(run.out), "data").empty()) << "not subscribed";
        for (std::size_t i = 0; i < sentences.size(); ++i) {
            SCOPED_TRACE("line " + sentences[i]);
            if (const std::optional<Sentence> sentence = parseSentence(sentences[i])) {
                compared += compare(*sentence, fields[i]);
            }
        }
    }
    EXPECT_GT(compared, 1000) << "the captures hold many $GP sentences";
}

}  // namespace
}  // namespace e2e
