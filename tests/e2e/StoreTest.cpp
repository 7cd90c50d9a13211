// The property store around a run: runs side by side share it and one identifier,
// whatever form another writer left it in it reads what it can, and its file is
// durable and fits any valid identifier.
#include "ShellCommand.h"
#include "TcpFeed.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace e2e {
namespace {

// A capture of one sentence is enough: the identifier is among the properties.
const std::string oneSentence = "$PZXFI,123519.00,4807.038,N,01131.000,E,545.4,12.5*5D\r\n";

std::string identifierOf(const Finished& run) {
    const std::vector<nlohmann::json> properties = recordsOf(records(run.out), "properties");
    return properties.empty() ? std::string() : properties[0].value("persistent_unique_id", "");
}

// The identifier the store file holds, as its one string value.
std::string storedIdentifier(const fs::path& store) {
    std::smatch found;
    const std::string text = readFile(store);
    return std::regex_search(text, found, std::regex("\\{[0-9A-F-]{36}\\}")) ? found.str()
                                                                             : std::string();
}

std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Started together on a store that is not there yet, each run reports the identifier
// that is then stored: the second reads the one the first made, never makes its own.
TEST(Store, TwoRunsStartedTogetherReportTheIdentifierItKeeps) {
    for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        TemporaryFolder folder;
        const fs::path store = folder.path() / "device.store";
        const std::vector<std::string> arguments{"--json", "--store", store.string(), "-"};
        SimProcess first(arguments, oneSentence);
        SimProcess second(arguments, oneSentence);
        const Finished one = first.finish();
        const Finished other = second.finish();
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(other.status, 0) << other.err;
        EXPECT_EQ(one.err + other.err, "");
        const std::string kept = storedIdentifier(store);
        ASSERT_EQ(kept.size(), 38u) << readFile(store);
        EXPECT_EQ(identifierOf(one), kept);
        EXPECT_EQ(identifierOf(other), kept);
        EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"device.store"})
            << "a lock or temporary file was left behind";
    }
}

// A run that made the store and is stopped before its sensor came up (here while it
// connects to a peer that never answers) takes the store away again, unless a run
// beside it has read the identifier there meanwhile: that run's identifier stays.
TEST(Store, ARunStoppedEarlyLeavesTheStoreARunBesideItReadTheIdentifierFrom) {
    TemporaryFolder folder;
    const fs::path store = folder.path() / "device.store";
    const SilentPeer peer;
    SimProcess connecting({"--json", "--store", store.string(), "--source",
                           peer.source()});
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(store) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(store)) << "the connecting run made no store";

    const Finished beside = runSim({"--json", "--store", store.string(), "-"}, oneSentence);
    connecting.interrupt();
    const Finished stopped = connecting.finish();
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_TRUE(recordsOf(records(stopped.out), "properties").empty())
        << "the connecting run reported its sensor after all";
    ASSERT_TRUE(fs::exists(store)) << "the identifier reported beside it is lost";
    EXPECT_EQ(identifierOf(beside), storedIdentifier(store));
    EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"device.store"});
}

// A store named through a link that names no file yet is that file: locked there, so
// that a run naming the file itself waits for it, and made there, the link kept.
TEST(Store, ALinkToAStoreNotYetThereIsTheFileItNames) {
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        TemporaryFolder folder;
        const fs::path store = folder.path() / "device.store";
        const fs::path link = folder.path() / "link.store";
        fs::create_symlink("device.store", link);
        SimProcess first({"--json", "--store", link.string(), "-"}, oneSentence);
        SimProcess second({"--json", "--store", store.string(), "-"}, oneSentence);
        const Finished one = first.finish();
        const Finished other = second.finish();
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(other.status, 0) << other.err;
        EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced";
        const std::string kept = storedIdentifier(store);
        ASSERT_EQ(kept.size(), 38u) << readFile(store);
        EXPECT_EQ(identifierOf(one), kept);
        EXPECT_EQ(identifierOf(other), kept);
        EXPECT_EQ(filesIn(folder.path()), (std::vector<std::string>{"device.store", "link.store"}));
    }
}

// A run holds the store only while its driver reads the identifier: another started
// while it runs (here one that waits for a gpsd client) goes on beside it, to its end,
// and reports the same sensor.
TEST(Store, ARunStartedWhileAnotherRunsGoesOnBesideIt) {
    TemporaryFolder folder;
    const fs::path store = folder.path() / "device.store";
    SimProcess running({"--json", "--store", store.string(), "--gpsd", "0", "--wait-clients", "1"});
    std::string line;
    ASSERT_TRUE(running.readLine(line, std::chrono::seconds(60)));  // its properties
    const std::string held = storedIdentifier(store);
    ASSERT_EQ(held.size(), 38u) << readFile(store);

    for (const bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "on a store of its own" : "on the same store");
        const fs::path other = fresh ? folder.path() / "other.store" : store;
        const Finished beside = runSim({"--json", "--store", other.string(), "-"}, oneSentence);
        EXPECT_EQ(beside.status, 0) << beside.err;
        EXPECT_EQ(beside.err, "");
        if (!fresh) {
            EXPECT_EQ(identifierOf(beside), held);
        }
    }
    running.interrupt();
    EXPECT_EQ(running.finish().status, 130) << "it ran until the interruption";
    EXPECT_EQ(storedIdentifier(store), held);
    EXPECT_EQ(filesIn(folder.path()), (std::vector<std::string>{"device.store", "other.store"}));
}

// A store whose lock another process keeps (here this test) is waited for a while;
// then the run gives up and says who holds it.
TEST(Store, ARunGivesUpOnAStoreInUseAndNamesTheProcessThatHoldsIt) {
    TemporaryFolder folder;
    const fs::path store = folder.path() / "device.store";
    const std::string lockFile = store.string() + ".lock";
    const int held = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0) << std::strerror(errno);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(held, F_SETLK, &whole), 0) << std::strerror(errno);
    std::string name;
    std::ifstream comm("/proc/self/comm");
    std::getline(comm, name);

    const auto began = std::chrono::steady_clock::now();
    const Finished refused = runSim({"--json", "--store", store.string(), "-"}, oneSentence);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(4))
        << "it gave up without waiting";
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "") << "no records";
    EXPECT_EQ(refused.err, "torven-sim: the property store " +
                               (fs::canonical(folder.path()) / "device.store").string() +
                               " is in use by process " + std::to_string(getpid()) + " (" + name +
                               "); it was not let go within 5 s\n");
    EXPECT_FALSE(fs::exists(store)) << "it made a store";

    unlink(lockFile.c_str());
    close(held);
    const Finished after = runSim({"--json", "--store", store.string(), "-"}, oneSentence);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(identifierOf(after), storedIdentifier(store));
    EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"device.store"});
}

// Another writer's line ends, byte-order mark or missing last newline change nothing;
// a line that cannot be read costs only itself, and the file is kept aside.
TEST(Store, ReadsWhatAnotherWriterLeftAndKeepsWhatItCannotRead) {
    TemporaryFolder folder;
    const fs::path store = folder.path() / "device.store";
    const Finished made = runSim({"--json", "--store", store.string(), "-"}, oneSentence);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string id = identifierOf(made);
    const std::string line = "string \"TorvenLocation\" \"" + id + "\"";
    const struct {
        const char* legend;
        std::string text;
        std::string warns;  // empty: nothing is said
    } cases[] = {
        {"CRLF, a byte-order mark and no last newline",
         "\xEF\xBB\xBFtorven-named-property-store 1\r\n" + line + "\r\nend 1", ""},
        {"a later version's header and notes after the end",
         "torven-named-property-store 3\n" + line + "\nend 1\nnotes\n", ""},
        {"a line of a kind this version cannot read",
         "torven-named-property-store 1\nsomething \"New\" 1\n" + line + "\nend 2\n",
         "it is kept as " + store.string() + ".unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        fs::remove(store.string() + ".unreadable");
        std::ofstream(store, std::ios::binary | std::ios::trunc) << c.text;
        const Finished run = runSim({"--json", "--store", store.string(), "-"}, oneSentence);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(identifierOf(run), id) << "the sensor became another";
        if (c.warns.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_NE(run.err.find(c.warns), std::string::npos) << run.err;
            EXPECT_EQ(readFile(store.string() + ".unreadable"), c.text);
        }
    }
}

// The rename that replaces the store reaches the disk with its folder, for a store
// named relative to the working folder too.
TEST(Store, SyncsTheFolderOfAStoreNamedRelatively) {
    if (findProgram("strace").empty() || std::system("strace -o /dev/null true 2>/dev/null") != 0) {
        GTEST_SKIP() << "strace is not installed, or may not trace here";
    }
    TemporaryFolder folder;
    const Finished run =
        // LeakSanitizer cannot run under a tracer.
        runShell("ASAN_OPTIONS=detect_leaks=0 strace -f -e trace=openat,rename,fsync "
                 "-o trace.log {sim} --store rel.store",
                 folder.path());
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(fs::exists(folder.path() / "rel.store"));
    // Each rename over the store, then the folder opened and that descriptor synced.
    std::istringstream log(readFile(folder.path() / "trace.log"));
    const std::regex renamed(R"(rename\(".*rel\.store\.tmp-\w+", ".*rel\.store"\) = 0)");
    const std::regex opened("openat\\(AT_FDCWD, \"(\\.|" + folder.path().string() +
                            ")\", [^)]*O_DIRECTORY[^)]*\\) = (\\d+)");
    int renames = 0;
    int synced = 0;
    std::string pendingFolder;
    for (std::string line; std::getline(log, line);) {
        std::smatch found;
        if (std::regex_search(line, renamed)) {
            ++renames;
            pendingFolder = "?";
        } else if (pendingFolder == "?" && std::regex_search(line, found, opened)) {
            pendingFolder = found[2].str();
        } else if (!pendingFolder.empty() &&
                   std::regex_search(line, std::regex("fsync\\(" + pendingFolder + "\\) += 0"))) {
            ++synced;
            pendingFolder.clear();
        }
    }
    EXPECT_GE(renames, 2) << "made, then the identifier written";
    EXPECT_EQ(synced, renames) << readFile(folder.path() / "trace.log");
}

// Every identifier the framework can hand the driver has a store of its own; a longer
// one is a usage error.
TEST(Store, EveryIdentifierTheFrameworkTakesHasAStoreOfItsOwn) {
    TemporaryFolder home;
    const auto idOfLength = [](std::size_t length) {
        const std::string head = "USB\\VID_1234&PID_5678&MI_02\\7&";
        return head + std::string(length - head.size() - 5, 'A') + "&0002";
    };
    std::set<std::string> identifiers;
    // 942: the longest whose interface paths the driver's port discovery still holds.
    for (const std::size_t length : {200, 240, 300, 942}) {
        SCOPED_TRACE(length);
        const Finished run =
            runSim({"--json", "--instance-id", idOfLength(length), "-"}, oneSentence, home.path());
        EXPECT_EQ(run.status, 0) << run.err;
        identifiers.insert(identifierOf(run));
        const Finished again =
            runSim({"--json", "--instance-id", idOfLength(length), "-"}, oneSentence, home.path());
        EXPECT_EQ(identifierOf(again), identifierOf(run)) << "the same store the next time";
    }
    EXPECT_EQ(identifiers.size(), 4u);
    const std::vector<std::string> stores = filesIn(home.path() / "torven-sim");
    EXPECT_EQ(stores.size(), 4u);
    for (const std::string& name : stores) {
        EXPECT_LE(name.size(), 240u) << name;
    }
    const Finished tooLong = runSim({"--instance-id", idOfLength(1024)}, "", home.path());
    EXPECT_EQ(tooLong.status, 2);
    EXPECT_EQ(tooLong.err,
              "torven-sim: --instance-id: the identifier is longer than 1023 characters "
              "(see --help)\n");
}

// A run that fails before its sensor has reported the identifier leaves no store it
// made; a store that was there stays.
TEST(Store, ARunThatFailsBeforeTheSensorCameUpLeavesNoStoreBehind) {
    TemporaryFolder home;
    const Finished fresh = runSim({"--source", "serial:/nonexistent"}, "", home.path());
    EXPECT_EQ(fresh.status, 1) << fresh.err;
    EXPECT_TRUE(filesIn(home.path() / "torven-sim").empty())
        << "left behind: " << filesIn(home.path() / "torven-sim").front();

    const fs::path named = home.path() / "named.store";
    EXPECT_EQ(runSim({"--store", named.string(), "--instance-id", "ROOT\\SENSOR"}).status, 1);
    EXPECT_FALSE(fs::exists(named));

    std::ofstream(named) << "torven-named-property-store 1\nend 0\n";
    EXPECT_EQ(runSim({"--store", named.string(), "--instance-id", "ROOT\\SENSOR"}).status, 1);
    EXPECT_TRUE(fs::exists(named)) << "a store the run found is not its to remove";
}

}  // namespace
}  // namespace e2e
