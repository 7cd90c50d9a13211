// What goes wrong on the command line or around it: each ends the run with its exit
// status and one clear line on standard error, and prints no records.
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace e2e {
namespace {

// A local port nobody listens on: bound, then let go.
std::string closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return std::to_string(ntohs(address.sin_port));
}

// A local port in use: listened on for as long as it lives.
class BusyPort {
public:
    BusyPort() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 1) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listener";
        }
        port = std::to_string(ntohs(address.sin_port));
    }
    ~BusyPort() { close(fd); }
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;

    const int fd;
    std::string port;
};

// The characters of an interface path the driver reads where WCHAR is 4 bytes.
constexpr std::size_t interfacePathCapacity = 1024;

// An instance identifier of the sample modem's shape, this many characters long.
std::string instanceIdOf(std::size_t length) {
    const std::string start = "USB\\VID_1234&PID_5678&MI_02\\7&";
    const std::string end = "&0002";
    return start + std::string(length - start.size() - end.size(), 'A') + end;
}

// The longest identifier the options take is one the driver can use.
TEST(BadInput, TheLongestInstanceIdentifierTakenRuns) {
    TemporaryFolder folder;
    const Finished run = runSim({"--json", "--store", (folder.path() / "store").string(),
                                 "--instance-id", instanceIdOf(interfacePathCapacity - 82)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(recordsOf(records(run.out), "data").size(), 522u);
}

TEST(BadInput, EndsWithItsStatusAndOneClearLine) {
    TemporaryFolder folder;
    const BusyPort busy;
    const std::string textFile = (folder.path() / "notes.txt").string();
    std::ofstream(textFile) << "not a module\n";
    const std::string store = (folder.path() / "store").string();
    const std::string tcp = "tcp:127.0.0.1:" + closedPort();

    const struct {
        const char* legend;
        std::vector<std::string> arguments;
        int status;
        std::string says;
    } cases[] = {
        {"a capture that is not there",
         {"/nonexistent/drive.nmea"},
         1,
         "cannot read capture /nonexistent/drive.nmea: No such file or directory"},
        {"a folder for a capture", {folder.path().string()}, 1, "it is a folder"},
        {"a module that is not there",
         {"--module", "/nonexistent/TorvenLocation.so"},
         1,
         "cannot load the driver module /nonexistent/TorvenLocation.so: No such file"},
        {"a text file for a module", {"--module", textFile}, 1, "cannot load the driver module"},
        {"a library that is no driver",
         {"--module", TORVEN_PLATFORM_LIBRARY},
         1,
         "is not a driver module"},
        {"a TCP source nobody serves",
         {"--source", tcp},
         1,
         "source not reachable: cannot connect to 127.0.0.1:"},
        {"an instance the modem does not match",
         {"--instance-id", "ROOT\\SENSOR"},
         1,
         "no network adapter of the modem matches the instance identifier ROOT\\SENSOR"},
        {"a store that cannot be made",
         {"--store", "/proc/no/such/store"},
         1,
         "cannot keep the property store /proc/no/such/store: there is no folder /proc/no/such"},
        {"a GPX file that cannot be written",
         {"--gpx", "/nonexistent/track.gpx"},
         1,
         "cannot write GPX file /nonexistent/track.gpx"},
        {"an unknown option", {"--bogus"}, 2, "--bogus"},
        {"an unknown cutting", {"--chunk", "lines"}, 2, "--chunk"},
        {"a cut too long", {"--chunk", "65537"}, 2, "--chunk"},
        {"a capture and a live source", {"drive.nmea", "--source", tcp}, 2, "excludes"},
        {"a live source of no known kind", {"--source", "udp:127.0.0.1:2947"}, 2, "--source"},
        {"a TCP source without a port", {"--source", "tcp:127.0.0.1"}, 2, "--source"},
        {"pacing a live source", {"--source", tcp, "--realtime"}, 2, "excludes"},
        {"a day that does not exist", {"--clock", "2026-02-30T00:00:00Z"}, 2, "--clock"},
        {"a clock without its zone", {"--clock", "2026-12-22T08:00:00"}, 2, "--clock"},
        {"a clock past 9999",
         {"--clock", "10000-01-01T00:00:00Z"},
         2,
         "--clock: expected YYYY-MM-DDTHH:MM:SSZ, a real UTC instant from 1601 to 9999"},
        // A number is refused as the reader wrote it, not as the parser failed on it.
        {"a random cut of no length",
         {"--chunk", "random", "--chunk-max", "0"},
         2,
         "--chunk-max: expected a whole number from 1 to 65536, not \"0\""},
        {"a negative seed",
         {"--chunk", "random", "--seed", "-1"},
         2,
         "--seed: expected a whole number from 0 to 4294967295, not \"-1\""},
        {"an empty longest cut", {"--chunk-max", ""}, 2, "--chunk-max: the value is empty"},
        {"a quiet time that is no number",
         {"--gpsd", "0", "--gpsd-quiet", "x"},
         2,
         "--gpsd-quiet: expected a whole number from 1 to 86400, not \"x\""},
        // The adapter's interface path is the identifier and 82 characters more.
        {"an instance identifier whose adapter path the driver cannot read",
         {"--instance-id", instanceIdOf(interfacePathCapacity - 82 + 1)},
         2,
         "--instance-id: the identifier is too long: the modem's interface path made from it "
         "would be " + std::to_string(interfacePathCapacity + 1) + " characters"},
        {"an unknown trace level", {"--trace", "verbose"}, 2, "--trace"},
        {"a gpsd port in use",
         {"--gpsd", "127.0.0.1:" + busy.port},
         1,
         "cannot serve gpsd clients on 127.0.0.1:" + busy.port + ": Address already in use"},
        {"a gpsd address that is a name", {"--gpsd", "localhost:2947"}, 2, "--gpsd"},
        {"a gpsd port past the last", {"--gpsd", "65536"}, 2, "--gpsd"},
        {"a gpsd address without a port", {"--gpsd", "[::1]"}, 2, "--gpsd"},
        {"waiting for gpsd clients without serving them",
         {"--wait-clients", "1"},
         2,
         "--wait-clients requires --gpsd"},
        {"waiting for more gpsd clients than may connect",
         {"--gpsd", "0", "--wait-clients", "17"},
         2,
         "--wait-clients"},
        // An empty value is a slip (a variable left unset), never a default.
        {"an empty gpsd address, waited on",
         {"--gpsd", "", "--wait-clients", "1"},
         2,
         "--gpsd: the value is empty"},
        {"an empty source", {"--source", ""}, 2, "--source: the value is empty"},
        {"an empty clock", {"--clock", ""}, 2, "--clock: the value is empty"},
        {"an empty store", {"--store", ""}, 2, "--store: the value is empty"},
        {"an empty GPX file", {"--gpx", ""}, 2, "--gpx: the value is empty"},
        {"an empty seed", {"--chunk", "random", "--seed", ""}, 2, "--seed: the value is empty"},
        {"an empty module", {"--module", ""}, 2, "--module: the value is empty"},
        {"an empty capture", {""}, 2, "CAPTURE: the value is empty"},
        {"holding a live source for gpsd clients",
         {"--gpsd", "0", "--wait-clients", "1", "--source", tcp},
         2,
         "excludes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::vector<std::string> arguments = c.arguments;
        if (std::find(arguments.begin(), arguments.end(), "--store") == arguments.end()) {
            arguments.insert(arguments.end(), {"--store", store});
        }
        const Finished run = runSim(arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "") << "no records";
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.rfind("torven-sim: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

// A full disk under the records: the run fails, though the driver did its part.
TEST(BadInput, RecordsThatCannotBeWrittenFailTheRun) {
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "this machine has no /dev/full";
    }
    TemporaryFolder folder;
    const fs::path err = folder.path() / "err";
    for (const std::string form : {"--json", ""}) {
        SCOPED_TRACE(form.empty() ? "the table" : "JSON Lines");
        const std::string command = std::string("'") + TORVEN_SIM + "' " + form + " --store '" +
                                    (folder.path() / "store").string() + "' >/dev/full 2>'" +
                                    err.string() + "'";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(readFile(err),
                  "torven-sim: cannot write the records to standard output\n");
    }
}

TEST(BadInput, HelpAndVersionAnswerOnStandardOutput) {
    const Finished help = runSim({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: torven-sim [OPTIONS] [CAPTURE]"), std::string::npos);
    for (const char* option :
         {"--source", "--realtime", "--chunk", "--seed", "--json", "--poll", "--clock", "--store",
          "--instance-id", "--no-subscribe", "--gpx", "--trace", "--gpsd", "--wait-clients",
          "--module", "--version"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    const Finished version = runSim({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("torven-sim ", 0), 0u) << version.out;
    EXPECT_EQ(version.err, "");
}

}  // namespace
}  // namespace e2e
