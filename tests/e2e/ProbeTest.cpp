// torven-sim attacked as a careless user and a hostile peer would: descriptors left
// closed, a FIFO for a capture, a path longer than gpsd's clients take, clients that
// hold every gpsd slot, line ends the driver does not read, a signal while it starts.
// Each attack is a row that runs torven-sim and says what must hold.
#include "GpsdClient.h"
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

namespace e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Far longer than any of these takes, far shorter than the harness's own limit.
constexpr std::chrono::seconds promptEnd{30};

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

// A copy of the sample drive at a path of exactly `length` bytes.
fs::path driveAt(const TemporaryFolder& folder, std::size_t length, char fill = 'd') {
    const std::string start = folder.path().string() + "/";
    const std::string end = ".nmea";
    const fs::path path = start + std::string(length - start.size() - end.size(), fill) + end;
    fs::copy_file(drivePath, path);
    return path;
}

void closedStandardInput(const TemporaryFolder& folder) {
    const std::string store = (folder.path() / "store").string();
    // Before, the signal descriptor took descriptor 0: "-" read the run's own
    // signals as its capture and waited for ever, and Ctrl-C was swallowed.
    SimProcess piped({"--json", "--store", store, "-"}, ClosedDescriptors{true, false, false});
    const Finished run = piped.finish(promptEnd);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "torven-sim: cannot read capture standard input: Bad file descriptor\n");

    // A run that does not read standard input does not care.
    SimProcess drive({"--json", "--store", store}, ClosedDescriptors{true, false, false});
    const Finished replay = drive.finish(promptEnd);
    EXPECT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(recordsOf(records(replay.out), "data").size(), 522u);
}

void closedStandardOutputOrError(const TemporaryFolder& folder) {
    const std::string store = (folder.path() / "store").string();
    SimProcess noOutput({"--json", "--store", store}, ClosedDescriptors{false, true, false});
    const Finished lost = noOutput.finish(promptEnd);
    EXPECT_EQ(lost.status, 1) << "records nobody can read are a failure";
    EXPECT_EQ(lost.err, "torven-sim: cannot write the records to standard output\n");

    SimProcess noError({"--json", "--store", store}, ClosedDescriptors{false, false, true});
    const Finished quiet = noError.finish(promptEnd);
    EXPECT_EQ(quiet.status, 0);
    const std::vector<json> all = records(quiet.out);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["data_events"], 522);
}

void fifoCapture(const TemporaryFolder& folder) {
    const fs::path fifo = folder.path() / "capture.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string store = (folder.path() / "store").string();

    // Nobody writes: the run comes up and waits for the text, and Ctrl-C ends it.
    // Before, it waited in open() with the signals already blocked.
    {
        SimProcess waiting({"--json", "--store", store, fifo.string()});
        std::string line;
        ASSERT_TRUE(waiting.readLine(line, 20s)) << "the run did not come up";
        EXPECT_EQ(json::parse(line)["class"], "properties");
        waiting.interrupt();
        const Finished run = waiting.finish(promptEnd);
        EXPECT_EQ(run.status, 130) << run.err;
        const std::vector<json> all = records(run.out);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back()["class"], "summary");
        EXPECT_EQ(all.back()["deliveries"], 0);
    }

    // A writer comes: the FIFO is read as a stream to its end, as the file would be.
    const Finished fromFile = runSim({"--json", "--clock", fixedClock, "--store", store});
    SimProcess streamed({"--json", "--clock", fixedClock, "--store", store, fifo.string()});
    std::string line;
    ASSERT_TRUE(streamed.readLine(line, 20s));
    // From a thread of its own: the run's output is read meanwhile.
    std::thread writer([&fifo] { std::ofstream(fifo, std::ios::binary) << readFile(drivePath); });
    const Finished run = streamed.finish(promptEnd);
    writer.join();
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<json> expected = records(fromFile.out);
    std::vector<json> seen = records(run.out);  // the line read already included
    ASSERT_FALSE(expected.empty());
    ASSERT_FALSE(seen.empty());
    expected.pop_back();  // the summaries differ in their duration
    seen.pop_back();
    EXPECT_EQ(seen, expected);
}

// A device name longer than 128 bytes made libgps drop every TPV and SKY: gpxlogger
// saw no fix at all.
void longPath(const TemporaryFolder& folder) {
    const fs::path capture = driveAt(folder, 200);
    const fs::path twin = driveAt(folder, 200, 'e');

    ServedRun served({"--wait-clients", "1", capture.string()});
    ASSERT_NE(served.port(), 0u);
    GpsdClient client(served.port());
    const std::vector<json> answer =
        client.ask("?WATCH={\"enable\":true,\"json\":true};\n", "WATCH");
    const std::vector<json> devices = recordsOf(answer, "DEVICES");
    ASSERT_EQ(devices.size(), 1u);
    const std::string name = devices.front()["devices"][0]["path"];
    EXPECT_LE(name.size(), 128u) << name;
    const std::string path = capture.string();
    EXPECT_EQ(name.substr(0, 40), path.substr(0, 40)) << "where it lies";
    EXPECT_EQ(name.substr(name.size() - 40), path.substr(path.size() - 40)) << "its name";
    const json tpv = client.next();
    EXPECT_EQ(tpv.value("class", ""), "TPV");
    EXPECT_EQ(tpv.value("device", ""), name);
    client.close();
    served.finish();

    // Another path of the same start and length is another device.
    ServedRun other({twin.string()});
    ASSERT_NE(other.port(), 0u);
    GpsdClient asking(other.port());
    const std::vector<json> otherAnswer = asking.ask("?DEVICES;\n", "DEVICES");
    EXPECT_NE(otherAnswer.back()["devices"][0]["path"], name);
    other.interrupt();
    other.finish();
}

// The same through gpsd's own clients: libgps (gpxlogger) and Python's gps module.
void longPathThroughGpsdClients(const TemporaryFolder& folder) {
    const fs::path capture = driveAt(folder, 200);
    const std::string gpxlogger = findProgram("gpxlogger");
    if (gpxlogger.empty()) {
        ADD_FAILURE() << "gpxlogger is not installed (Debian's gpsd-clients; tools/setup "
                         "installs it)";
    } else {
        ServedRun served({"--wait-clients", "1", capture.string()});
        ASSERT_NE(served.port(), 0u);
        SimProcess logger(OtherProgram{gpxlogger},
                          {"127.0.0.1:" + std::to_string(served.port())});
        const Finished logged = logger.finish(60s);
        served.finish();
        EXPECT_EQ(countOf(logged.out, "<trkpt "), 522u) << "every fix of the drive";
    }
    const std::string python = "/usr/bin/python3";
    const std::string script =
        "import gps, sys\n"
        "session = gps.gps(host='127.0.0.1', port=int(sys.argv[1]),\n"
        "                  mode=gps.WATCH_ENABLE | gps.WATCH_JSON)\n"
        "fixes = 0\n"
        "for report in session:\n"
        "    if report['class'] == 'TPV' and report.get('mode', 0) >= 2 and 'lat' in report:\n"
        "        fixes += 1\n"
        "        device = report['device']\n"
        "print(fixes, len(device.encode()))\n";
    const int found = std::system((python + " -c 'import gps' 2>/dev/null").c_str());
    if (found != 0) {
        ADD_FAILURE() << "Python's gps module is not installed (Debian's python3-gps; "
                         "tools/setup installs it)";
        return;
    }
    const fs::path program = folder.path() / "fixes.py";
    std::ofstream(program) << script;
    ServedRun served({"--wait-clients", "1", capture.string()});
    ASSERT_NE(served.port(), 0u);
    SimProcess reader(OtherProgram{python}, {program.string(), std::to_string(served.port())});
    const Finished read = reader.finish(60s);
    served.finish();
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "522 128\n") << read.err;
}

// Sixteen clients that connect and say nothing held every slot for ever, and each
// refusal wrote a line.
void idleGpsdClients(const TemporaryFolder&) {
    // Quiet long enough for every refusal below to come while the slots are held.
    ServedRun served({"--json", "--wait-clients", "1", "--gpsd-quiet", "5"});
    ASSERT_NE(served.port(), 0u);
    std::vector<std::unique_ptr<GpsdClient>> silent;
    for (int i = 0; i < 16; ++i) {
        silent.push_back(std::make_unique<GpsdClient>(served.port()));
        EXPECT_EQ(silent.back()->next()["class"], "VERSION");
    }
    // Refused while they hold the slots: many, said in a line or so a second.
    const auto refusing = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) {
        GpsdClient refused(served.port());
        const json error = refused.next();
        EXPECT_EQ(error.value("class", ""), "ERROR") << error;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - refusing)
                             .count();
    // Then each is told and closed.
    for (const auto& client : silent) {
        const json told = client->next(20s);
        EXPECT_EQ(told.value("class", ""), "ERROR") << told;
        EXPECT_NE(told.value("message", "").find("No request for 5 s"), std::string::npos);
        std::vector<json> rest;
        EXPECT_TRUE(client->readToEnd(rest, 10s));
    }
    // And a client that watches has the whole drive, however long it takes.
    GpsdClient watcher(served.port());
    EXPECT_EQ(watcher.next()["class"], "VERSION");
    watcher.send("?WATCH={\"enable\":true,\"json\":true};\n");
    std::vector<json> seen;
    EXPECT_TRUE(watcher.readToEnd(seen));
    EXPECT_GE(recordsOf(seen, "TPV").size(), 522u) << "a fix each";
    const Finished run = served.finish();
    EXPECT_EQ(run.status, 0);
    const std::regex first("torven-sim: gpsd client 127\\.0\\.0\\.1:[0-9]+ refused: 16 clients are "
                           "connected\n");
    const std::regex more("torven-sim: ([0-9]+) more gpsd clients? refused: 16 clients are "
                          "connected\n");
    std::size_t lines = 0;
    std::size_t refusals = 0;
    std::smatch match;
    for (std::string rest = run.err; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        const std::string line = rest.substr(0, end + 1);
        rest.erase(0, end == std::string::npos ? rest.size() : end + 1);
        if (line.rfind("torven-sim: serving gpsd clients on ", 0) == 0) {
            continue;
        }
        if (std::regex_match(line, first)) {
            ++lines;
            ++refusals;
        } else if (std::regex_match(line, match, more)) {
            ++lines;
            refusals += std::stoul(match[1]);
        } else {
            ADD_FAILURE() << "unexpected: " << line;
        }
    }
    EXPECT_EQ(refusals, 40u) << run.err;
    EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 2) << "at most one a second: " << run.err;
}

// CR-only line ends: the driver frames each sentence when the next one's "$" comes,
// so only the capture's last sentence, which nothing follows, stays unframed, and the
// summary counts it.
void unframedLines(const TemporaryFolder& folder) {
    const std::string store = (folder.path() / "store").string();
    std::string crOnly;
    for (const char c : readFile(drivePath).substr(0, 8000)) {
        if (c != '\n') {
            crOnly += c;
        }
    }
    const fs::path capture = folder.path() / "returns.nmea";
    std::ofstream(capture, std::ios::binary) << crOnly;
    const Finished run = runSim({"--json", "--store", store, capture.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    const json summary = records(run.out).back();
    EXPECT_EQ(summary["unframed_lines"], 1) << summary;
    EXPECT_GT(summary["data_events"].get<int>(), 0) << summary;
    const Finished table = runSim({"--store", store, capture.string()});
    EXPECT_NE(table.out.find("; 1 line the driver could not frame as a sentence"),
              std::string::npos)
        << table.out;

    const Finished drive = runSim({"--json", "--store", store});
    EXPECT_EQ(records(drive.out).back()["unframed_lines"], 0);

    // Cut by lines, CR-only lines are cut at each CR, as they are read: the driver
    // reports what random cuts show it. Before, each delivery was 4 KiB and the
    // fixes whose sentences straddled two went missing.
    std::string wholeDrive;
    for (const char c : readFile(drivePath)) {
        if (c != '\n') {
            wholeDrive += c;
        }
    }
    std::ofstream(capture, std::ios::binary | std::ios::trunc) << wholeDrive;
    const Finished byLines = runSim({"--json", "--store", store, "--chunk", "line", capture.string()});
    const Finished byRandom =
        runSim({"--json", "--store", store, "--chunk", "random", capture.string()});
    ASSERT_EQ(byLines.status, 0) << byLines.err;
    ASSERT_EQ(byRandom.status, 0) << byRandom.err;
    const json lineSummary = records(byLines.out).back();
    EXPECT_EQ(lineSummary["data_events"], records(byRandom.out).back()["data_events"]);
    EXPECT_EQ(lineSummary["data_events"], 521) << "all but the last, which nothing follows";
    EXPECT_GE(lineSummary["deliveries"].get<std::size_t>(),
              recordsOf(records(byLines.out), "data").size())
        << "a delivery a line";
}

TEST(Probe, EveryAttackHolds) {
    const struct {
        const char* legend;
        std::function<void(const TemporaryFolder&)> attack;
    } attacks[] = {
        {"closed standard input", closedStandardInput},
        {"closed standard output or error", closedStandardOutputOrError},
        {"a FIFO as the capture", fifoCapture},
        {"a 200-byte capture path", longPath},
        {"a 200-byte capture path, through gpsd's clients", longPathThroughGpsdClients},
        {"idle gpsd clients holding every slot", idleGpsdClients},
        {"CR-only line ends", unframedLines},
    };
    for (const auto& row : attacks) {
        SCOPED_TRACE(row.legend);
        const TemporaryFolder folder;
        row.attack(folder);
    }
}

// A stop signal that comes while the program starts waits for the run to take it: it
// ends the run with its summary, not the process by its default action. The signal
// is sent once the program's first code has run, which the test sees as the stop
// signals blocked; before, they were blocked only in main, after every library's
// initialisers and the command line.
TEST(Probe, AStopSignalWhileStartingEndsTheRunCleanly) {
    TemporaryFolder folder;
    const std::string store = (folder.path() / "store").string();
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE(trial);
        SimProcess run({"--json", "--realtime", "--store", store});
        const std::string status = "/proc/" + std::to_string(run.pid()) + "/status";
        bool blocked = false;
        for (int poll = 0; poll < 200000 && !blocked; ++poll) {
            std::ifstream in(status);
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("SigBlk:", 0) == 0) {
                    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
                    blocked = (mask & (1ull << (SIGTERM - 1))) != 0;
                }
            }
        }
        ASSERT_TRUE(blocked);
        kill(run.pid(), SIGTERM);
        const Finished finished = run.finish(promptEnd);
        EXPECT_EQ(finished.status, 130) << finished.err << "a replay cut short";
        const std::vector<json> all = records(finished.out);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back()["class"], "summary");
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A closed terminal or a dropped session (SIGHUP) ends a run as SIGTERM does: with its
// summary and its track whole. Before, SIGHUP ended the process by its default action.
TEST(Probe, AHangUpEndsTheRunAsSigtermDoes) {
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGHUP");
        TemporaryFolder folder;
        const fs::path track = folder.path() / "t.gpx";
        SimProcess run({"--json", "--realtime", "--store", (folder.path() / "store").string(),
                        "--gpx", track.string()});
        std::string line;
        ASSERT_TRUE(run.readLine(line, 20s)) << "the run did not come up";
        kill(run.pid(), signal);
        const Finished finished = run.finish(promptEnd);
        EXPECT_EQ(finished.status, 130) << finished.err;
        const std::vector<json> all = records(finished.out);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back()["class"], "summary");
        EXPECT_EQ(all.back().value("interrupted", false), true) << all.back();
        const std::string gpx = readFile(track);
        EXPECT_NE(gpx.find("</gpx>"), std::string::npos) << "the track is closed whole";
    }
}

}  // namespace
}  // namespace e2e
