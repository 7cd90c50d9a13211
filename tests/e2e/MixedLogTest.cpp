// Logs that hold NMEA lines among binary, as a receiver that speaks its own binary
// protocol beside NMEA writes them: their sentences replayed, the binary left out
// and counted.
#include "Nmea.h"
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace e2e {
namespace {

using nlohmann::json;

json summaryOf(const std::string& out) {
    std::istringstream lines(out);
    std::string line;
    json summary;
    while (std::getline(lines, line)) {
        const json record = json::parse(line, nullptr, false);
        if (record.is_object() && record.value("class", "") == "summary") {
            summary = record;
        }
    }
    return summary;
}

TEST(MixedLog, ItsSentencesAreReplayedAndItsBinaryCounted) {
    TemporaryFolder folder;
    // A binary frame to start with (so that the log does not look like text), with a
    // line feed and a "$" inside, and frames between the sentences and before one.
    const std::string frame("\xb5\x62\x01\x07\x5c\x00\n\x24\x00\x02\x03", 11);
    const std::string fix =
        nmeaSentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") +
        nmeaSentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W") +
        nmeaSentence("PZXFI,123519,4807.038,N,01131.000,E,545.4,4.5");
    const std::string text = fix + frame + frame + "\r\n" + frame + fix;
    const fs::path mixed = folder.path() / "mixed.log";
    std::ofstream(mixed, std::ios::binary) << frame + frame + text;
    const fs::path plain = folder.path() / "plain.log";
    std::ofstream(plain, std::ios::binary) << fix + fix;

    const Finished read = SimProcess({"--json", mixed.string()}).finish();
    const Finished expected = SimProcess({"--json", plain.string()}).finish();
    ASSERT_EQ(read.status, 0) << read.err;
    const json summary = summaryOf(read.out);
    EXPECT_EQ(summary.value("skipped_bytes", 0), 2 * 11 + 2 * 11 + 2 + 11) << read.out;
    EXPECT_EQ(summary.value("data_events", 0), summaryOf(expected.out).value("data_events", -1));
    EXPECT_EQ(summary.value("deliveries", 0), 6);
    EXPECT_FALSE(summaryOf(expected.out).contains("skipped_bytes"))
        << "a log without binary says nothing of it";

    const Finished table = SimProcess({mixed.string()}).finish();
    EXPECT_NE(table.out.find("; 57 bytes of binary skipped"), std::string::npos) << table.out;

    // Binary with no sentence in it is still no capture.
    const fs::path binary = folder.path() / "binary.bin";
    std::ofstream(binary, std::ios::binary) << frame + "$GPGGA,1\n" + frame + frame;
    const Finished refused = SimProcess({binary.string()}).finish();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "torven-sim: capture " + binary.string() +
                               " is neither NMEA text nor gzip-compressed text\n");
}

// A real receiver's log recorded after a stretch of its binary protocol: its fixes
// are those of the log alone. The log holds a few lines of noise of its own (bytes
// that are not ASCII), which are binary in such a log and left out too.
TEST(MixedLog, ARealReceiversLogAfterBinaryGivesTheLogsFixes) {
    const fs::path capture = fs::path(nmeaFolder) / "ublox-8.log";
    std::error_code error;
    if (!fs::is_regular_file(capture, error)) {
        GTEST_SKIP() << "the real captures are not there: " << capture;
    }
    std::ostringstream real;
    real << std::ifstream(capture, std::ios::binary).rdbuf();
    std::string head;
    for (int i = 0; i < 300; ++i) {
        head += std::string("\xb5\x62\x01\x07\x5c\x00\x0a\x00", 8);
    }
    TemporaryFolder folder;
    const fs::path mixed = folder.path() / "after-binary.log";
    std::ofstream(mixed, std::ios::binary) << head + real.str();

    const Finished alone = SimProcess({"--json", "--emulate-modem", capture.string()}).finish();
    const Finished run = SimProcess({"--json", "--emulate-modem", mixed.string()}).finish();
    ASSERT_EQ(run.status, 0) << run.err;
    const json summary = summaryOf(run.out);
    EXPECT_GT(summary.value("skipped_bytes", 0u), head.size()) << run.out;
    EXPECT_GT(summary.value("data_events", 0), 0) << run.out;
    EXPECT_EQ(summary.value("data_events", 0), summaryOf(alone.out).value("data_events", -1));
    const auto dataLines = [](const std::string& out) {
        std::string lines;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("{\"class\":\"data\"", 0) == 0) {
                lines += line + "\n";
            }
        }
        return lines;
    };
    EXPECT_EQ(dataLines(run.out), dataLines(alone.out));
}

}  // namespace
}  // namespace e2e
