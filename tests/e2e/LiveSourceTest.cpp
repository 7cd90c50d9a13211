// Live sources run until interrupted: a TCP feed from a local listener, and Ctrl-C
// in the middle of a paced replay.
#include "SimProcess.h"
#include "TcpFeed.h"

#include <gtest/gtest.h>

#include <fstream>

namespace e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string firstLines(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < count && end != std::string::npos; ++i) {
        end = text.find('\n', end + (i > 0 ? 1 : 0));
    }
    return text.substr(0, end == std::string::npos ? end : end + 1);
}

TEST(LiveSource, ATcpFeedIsReportedAsItsReplayWouldBe) {
    TemporaryFolder folder;
    const std::string store = (folder.path() / "store").string();
    // The first hundred seconds: the first fix, the drive through town.
    const std::string text = firstLines(readFile(drivePath), 800);
    const fs::path capture = folder.path() / "start.nmea";
    std::ofstream(capture, std::ios::binary) << text;
    const Finished replay =
        runSim({"--json", "--clock", fixedClock, "--store", store, capture.string()});
    ASSERT_EQ(replay.status, 0) << replay.err;
    std::vector<json> expected = records(replay.out);
    const json replaySummary = expected.back();
    expected.pop_back();
    ASSERT_GT(replaySummary["data_events"].get<int>(), 50);

    TcpFeed feed(text);
    SimProcess live({"--json", "--clock", fixedClock, "--store", store, "--source", feed.source()});
    std::vector<json> seen;
    std::string line;
    while (seen.size() < expected.size() && live.readLine(line, 30s)) {
        seen.push_back(json::parse(line));
    }
    live.interrupt();
    const Finished finished = live.finish();
    EXPECT_EQ(finished.status, 0) << "Ctrl-C ends a live run cleanly: " << finished.err;
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(seen, expected) << "the same records as the replay of the same text";

    const std::vector<json> all = records(finished.out);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["class"], "summary");
    EXPECT_EQ(all.back()["data_events"], replaySummary["data_events"]);
    EXPECT_LE(all.back()["deliveries"].get<int>(), 800) << "a line each";
    EXPECT_GT(all.back()["deliveries"].get<int>(), 790);
}

TEST(LiveSource, CtrlCEndsAPacedReplayCleanly) {
    TemporaryFolder folder;
    SimProcess paced({"--json", "--realtime", "--store", (folder.path() / "store").string()});
    std::string line;
    bool reported = false;
    while (!reported && paced.readLine(line, 20s)) {
        reported = json::parse(line)["class"] == "data";
    }
    ASSERT_TRUE(reported) << "the first fix comes three seconds into the drive";
    paced.interrupt();
    const Finished finished = paced.finish();
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.err, "");
    const std::vector<json> all = records(finished.out);
    ASSERT_FALSE(all.empty());
    const json& summary = all.back();
    EXPECT_EQ(summary["class"], "summary");
    EXPECT_LT(summary["deliveries"].get<int>(), 4801) << "stopped well before the end";
    EXPECT_GE(summary["data_events"].get<int>(), 1);
}

}  // namespace
}  // namespace e2e
