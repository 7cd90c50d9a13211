// torven-sim run as a user runs it: a child process with its own standard input,
// output and error, its exit status, and a temporary folder for its state.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

const std::string simPath = TORVEN_SIM;
const std::string drivePath = TORVEN_DRIVE;
const std::string nmeaFolder = TORVEN_NMEA_DIR;
// A clock for runs whose timestamps are compared: their date comes from it.
const std::string fixedClock = "2026-12-22T08:00:00Z";

struct Finished {
    int status = -1;  // the exit status; 128 + the signal when one ended it
    std::string out;
    std::string err;
};

// A temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return folder; }

private:
    fs::path folder;
};

// Another program to run the way torven-sim is run: a client of it, say.
struct OtherProgram {
    std::string path;
};

// Which of the standard descriptors a run starts without, as a careless caller
// leaves them (cmd <&- >&-).
struct ClosedDescriptors {
    bool input = false;
    bool output = false;
    bool error = false;
};

// One run of torven-sim. XDG_STATE_HOME is stateHome, or else a folder of the run's
// own, so that no run touches the user's state.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& arguments, const std::string& input = "",
                        const fs::path& stateHome = {});
    SimProcess(const std::vector<std::string>& arguments, ClosedDescriptors closed);
    SimProcess(const OtherProgram& program, const std::vector<std::string>& arguments);
    // Kills a run still going.
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The next whole line of standard output; false when the output ended or the
    // time ran out first.
    bool readLine(std::string& line, std::chrono::milliseconds within);
    // The same for standard error.
    bool readErrorLine(std::string& line, std::chrono::milliseconds within);
    void interrupt();  // SIGINT, as Ctrl-C sends it
    pid_t pid() const { return child; }
    // Waits for the end (killing the run, with a failure, after a generous limit or
    // the one given) and collects the rest of both outputs; the output already read
    // by readLine is included.
    Finished finish();
    Finished finish(std::chrono::seconds limit);

private:
    void start(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& input, const fs::path& stateHome,
               ClosedDescriptors closed = {});
    bool pump(std::chrono::milliseconds within);
    bool nextLine(const int& fd, const std::string& from, std::size_t& start, std::string& line,
                  std::chrono::milliseconds within);

    TemporaryFolder state;
    pid_t child = -1;
    int outFd = -1;
    int errFd = -1;
    std::string out;
    std::string err;
    std::size_t lineStart = 0;
    std::size_t errorLineStart = 0;
    std::thread inputWriter;
};

// The program's path if it is on the PATH, or else nothing.
std::string findProgram(const std::string& name);

// Runs to the end.
Finished runSim(const std::vector<std::string>& arguments, const std::string& input = "",
                const fs::path& stateHome = {});

// Each line of JSON Lines output; a line that is not JSON fails the test.
std::vector<nlohmann::json> records(const std::string& out);
std::vector<nlohmann::json> recordsOf(const std::vector<nlohmann::json>& all,
                                      const std::string& recordClass);

std::string readFile(const fs::path& path);

}  // namespace e2e
