// Live sources run until interrupted: a TCP feed from a local listener, and Ctrl-C
// in the middle of a paced replay. A stream that ends is said and opened again, or
// with --once ends the run.
#include "ShellCommand.h"
#include "SimProcess.h"
#include "TcpFeed.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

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

// A modem's TCP stream that can end: it listens on one loopback port, which it keeps
// across stopping and listening again, serves one connection at a time and ends it
// cleanly or with a reset.
class EndingFeed {
public:
    EndingFeed() { listen(); }
    ~EndingFeed() {
        stopListening();
        if (client >= 0) {
            close(client);
        }
    }
    EndingFeed(const EndingFeed&) = delete;
    EndingFeed& operator=(const EndingFeed&) = delete;

    std::string source() const { return "tcp:127.0.0.1:" + std::to_string(port); }

    void listen() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listener on port " << port;
        }
        port = ntohs(address.sin_port);
    }
    void stopListening() {
        if (listener >= 0) {
            close(listener);
            listener = -1;
        }
    }
    // Takes the next connection and sends it the text.
    bool serve(const std::string& text) {
        pollfd waiting{listener, POLLIN, 0};
        if (poll(&waiting, 1, 30000) != 1) {
            return false;
        }
        client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return client >= 0 && send(client, text.data(), text.size(), MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(text.size());
    }
    void end(bool reset) {
        if (reset) {
            const linger abort{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close(client);
        client = -1;
    }

private:
    int listener = -1;
    int client = -1;
    unsigned port = 0;
};

// The next line of standard error that holds `says`, skipping others.
bool errorLineWith(SimProcess& run, const std::string& says, std::string& line) {
    while (run.readErrorLine(line, 30s)) {
        if (line.find(says) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(LiveSource, ATcpSourceThatClosesIsReconnectedWithABackoff) {
    TemporaryFolder folder;
    const std::vector<std::string> lines = [] {
        std::vector<std::string> all;
        std::istringstream drive(readFile(drivePath));
        for (std::string line; std::getline(drive, line);) {
            all.push_back(line + "\n");
        }
        return all;
    }();
    std::string first, second;
    for (std::size_t i = 0; i < 200; ++i) {
        (i < 100 ? first : second) += lines[i];
    }
    EndingFeed feed;
    SimProcess live({"--json", "--store", (folder.path() / "store").string(), "--source",
                     feed.source()});
    ASSERT_TRUE(feed.serve(first));
    const std::string name = feed.source().substr(4);
    std::string line;
    // The first fix comes at the drive's third second: then the connection ends.
    ASSERT_TRUE(live.readLine(line, 30s));
    feed.end(false);
    feed.stopListening();
    ASSERT_TRUE(errorLineWith(live, "closed", line));
    EXPECT_EQ(line, "LocationHelper: " + name + " closed the connection; reconnecting in 1 s");
    ASSERT_TRUE(errorLineWith(live, "retrying", line));
    EXPECT_EQ(line, "LocationHelper: cannot connect to " + name +
                        ": Connection refused; retrying in 2 s")
        << "twice as long after a failure";
    feed.listen();
    ASSERT_TRUE(feed.serve(second));
    ASSERT_TRUE(errorLineWith(live, "reconnected", line));
    EXPECT_EQ(line, "LocationHelper: reconnected to " + name);
    // The second part's fixes come through the new connection.
    std::size_t data = 0;
    while (data < 10 && live.readLine(line, 30s)) {
        data += json::parse(line)["class"] == "data" ? 1 : 0;
    }
    EXPECT_EQ(data, 10u);
    live.interrupt();
    const Finished finished = live.finish();
    EXPECT_EQ(finished.status, 0) << finished.err;
}

TEST(LiveSource, OnceEndsTheRunWithTheStream) {
    TemporaryFolder folder;
    const std::string text = firstLines(readFile(drivePath), 100);
    const struct {
        const char* legend;
        bool reset;
        int status;
        std::string says;
    } ends[] = {
        {"the peer closes", false, 0, " closed the connection"},
        {"the peer resets", true, 1, ": Connection reset by peer"},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.legend);
        EndingFeed feed;
        SimProcess live({"--json", "--once", "--store", (folder.path() / "store").string(),
                         "--source", feed.source()});
        ASSERT_TRUE(feed.serve(text));
        std::string line;
        ASSERT_TRUE(live.readLine(line, 30s));
        std::this_thread::sleep_for(200ms);  // for the text to be read before a reset
        feed.end(end.reset);
        const Finished finished = live.finish();
        EXPECT_EQ(finished.status, end.status);
        const std::string name = feed.source().substr(4);
        EXPECT_EQ(finished.err, "LocationHelper: " +
                                    (end.reset ? "cannot read from " + name + end.says
                                               : name + end.says) +
                                    "\n");
        const std::vector<json> all = records(line + "\n" + finished.out);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back()["class"], "summary");
        EXPECT_GE(all.back()["data_events"].get<int>(), 1);
    }
}

// gpsd's own port greets with a JSON VERSION and never sends NMEA: reconnecting to it
// would go on for ever, reading nothing.
TEST(LiveSource, AGpsdForASourceEndsTheRunSayingSo) {
    TemporaryFolder folder;
    TcpFeed feed("{\"class\":\"VERSION\",\"release\":\"3.25\",\"rev\":\"3.25\","
                 "\"proto_major\":3,\"proto_minor\":15}\r\n");
    SimProcess live({"--json", "--store", (folder.path() / "store").string(), "--source",
                     feed.source()});
    const Finished finished = live.finish(30s);
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.err, "LocationHelper: " + feed.source().substr(4) +
                                " is a gpsd: it sent its JSON VERSION banner, not NMEA text; give "
                                "its NMEA through standard input instead (gpspipe -r HOST:PORT | "
                                "torven-sim -)\n");
    const std::vector<json> all = records(finished.out);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["class"], "summary");
}

// A peer that does not answer held Ctrl-C for the connect's 3 s, and then the run
// failed with "timed out".
TEST(LiveSource, CtrlCInterruptsAConnectAtOnce) {
    TemporaryFolder folder;
    const SilentPeer peer;
    SimProcess live({"--json", "--store", (folder.path() / "store").string(), "--source",
                     peer.source()});
    std::this_thread::sleep_for(1s);  // well into the connect
    live.interrupt();
    const Finished finished = live.finish();
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.err, "") << "no timeout";
    const std::vector<json> all = records(finished.out);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["class"], "summary");
}

// A pseudo-terminal for the modem's port, which goes away when its master closes.
TEST(LiveSource, ASerialPortThatGoesAwayIsReportedAndReopened) {
    TemporaryFolder folder;
    const std::string text = firstLines(readFile(drivePath), 100);
    for (const bool once : {false, true}) {
        SCOPED_TRACE(once ? "--once" : "reopened");
        // Not inherited by the run, which would keep the port there.
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const char* name = nullptr;
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            (name = ptsname(master)) == nullptr) {
            GTEST_SKIP() << "no pseudo-terminals here";
        }
        const std::string port = name;
        std::vector<std::string> arguments{"--json", "--store",
                                           (folder.path() / "store").string(), "--source",
                                           "serial:" + port};
        if (once) {
            arguments.push_back("--once");
        }
        SimProcess live(arguments);
        std::string line;
        ASSERT_TRUE(live.readLine(line, 30s)) << "the properties";
        ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_TRUE(live.readLine(line, 30s)) << "the first state change";
        close(master);
        if (once) {
            const Finished finished = live.finish();
            EXPECT_EQ(finished.status, 0);
            EXPECT_EQ(finished.err, "LocationHelper: serial port " + port + " went away\n");
            continue;
        }
        ASSERT_TRUE(errorLineWith(live, "went away", line));
        EXPECT_EQ(line, "LocationHelper: serial port " + port + " went away; reopening in 1 s");
        ASSERT_TRUE(errorLineWith(live, "retrying", line));
        EXPECT_EQ(line.rfind("LocationHelper: cannot open serial port " + port + ": ", 0), 0u)
            << line;
        EXPECT_NE(line.find("; retrying in 2 s"), std::string::npos) << line;
        live.interrupt();
        const Finished finished = live.finish();
        EXPECT_EQ(finished.status, 0) << finished.err;
    }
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
    EXPECT_EQ(finished.status, 130) << finished.err << "a replay cut short";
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

namespace e2e {
namespace {

// The timer /proc/net/tcp shows for the connection from the loopback to this port,
// as its "tr" field: 2 is the keepalive timer. -1 when there is no such connection.
int timerOfConnectionTo(unsigned port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state, queues, timer;
        fields >> slot >> local >> peer >> state >> queues >> timer;
        if (peer == remote && state == "01") {
            return std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
        }
    }
    return -1;
}

// A peer that goes silent is said once, and the connection is watched by keepalive
// probes, so that one that vanished without a word is noticed and made again.
TEST(LiveSource, ASilentSourceIsSaidOnceAndItsConnectionKeptAlive) {
    TemporaryFolder folder;
    TcpFeed feed(firstLines(readFile(drivePath), 20));
    SimProcess live({"--json", "--store", (folder.path() / "store").string(), "--source",
                     feed.source()});
    std::string said;
    ASSERT_TRUE(live.readErrorLine(said, 40s)) << "no word of the silence";
    EXPECT_EQ(said, "torven-sim: nothing has come from " + feed.source() +
                        " for 10 s; still waiting for it (Ctrl-C ends the run)");
    const unsigned port = static_cast<unsigned>(std::stoul(feed.source().substr(14)));
    EXPECT_EQ(timerOfConnectionTo(port), 2) << "no keepalive timer on the connection";
    std::this_thread::sleep_for(3s);  // a notice a second would show by now
    live.interrupt();
    const Finished finished = live.finish();
    EXPECT_EQ(finished.status, 0) << finished.err;
    std::size_t notices = 0;
    for (std::size_t at = finished.err.find("nothing has come"); at != std::string::npos;
         at = finished.err.find("nothing has come", at + 1)) {
        ++notices;
    }
    EXPECT_EQ(notices, 1u) << finished.err;
}

// A closed standard output ends a live run as it ends a replay: at once, with its
// files whole and the status of SIGPIPE. Before, the run went on until killed.
TEST(LiveSource, AClosedStandardOutputEndsTheRunWithItsFilesWhole) {
    TemporaryFolder folder;
    TcpFeed feed(readFile(drivePath));
    const Finished run = runShell("{ {sim} --store s.store --json --gpx t.gpx --source " +
                                      feed.source() + "; echo $? >status; } | head -2 >/dev/null",
                                  folder.path());
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(folder.path() / "status"), "141\n");
    const std::string track = readFile(folder.path() / "t.gpx");
    EXPECT_NE(track.find("</gpx>"), std::string::npos) << "the track is closed whole";
}

}  // namespace
}  // namespace e2e
