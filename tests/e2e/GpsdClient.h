// torven-sim serving gpsd clients, and a client of it written here, so that it can
// misbehave as no real client would.
#pragma once

#include "SimProcess.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace e2e {

// A run with --gpsd 127.0.0.1:0 and these arguments. Its standard output and error
// are collected on a thread of their own once it has said where it listens, so that
// the test can be a client meanwhile.
class ServedRun {
public:
    explicit ServedRun(const std::vector<std::string>& arguments);
    ~ServedRun();
    ServedRun(const ServedRun&) = delete;
    ServedRun& operator=(const ServedRun&) = delete;

    // 0 when the run never said where it listens (a failure is added then).
    unsigned port() const { return listening; }
    void interrupt();
    Finished finish();

private:
    SimProcess sim;
    pid_t pid = -1;
    unsigned listening = 0;
    std::future<Finished> ended;
};

// The sample drive's fixes, for a run of it that holds its replay for the clients.
std::vector<std::string> servedDrive(unsigned waitClients);

class GpsdClient {
public:
    // Connects to 127.0.0.1:port. receiveBuffer: the socket's receive buffer in bytes,
    // set before connecting; 0 leaves the system's.
    explicit GpsdClient(unsigned port, int receiveBuffer = 0);
    ~GpsdClient();
    GpsdClient(const GpsdClient&) = delete;
    GpsdClient& operator=(const GpsdClient&) = delete;

    // false when the server has closed its end, or the time ran out.
    bool send(const std::string& bytes);

    enum class Read { Line, Ended, TimedOut };
    // The next line without its CR LF. Ended: the server closed the connection (or
    // reset it).
    Read readLine(std::string& line, std::chrono::milliseconds within);
    // The next record; nothing, with a failure added, when there is none within the
    // time or the line is not JSON.
    nlohmann::json next(std::chrono::milliseconds within = std::chrono::seconds(30));
    // The records up to the end of the connection, which it then closes; false when
    // time ran out first.
    bool readToEnd(std::vector<nlohmann::json>& records,
                   std::chrono::milliseconds within = std::chrono::seconds(60));
    // Sends a request and reads its answer: the records up to and including one of
    // class `last`.
    std::vector<nlohmann::json> ask(const std::string& request, const std::string& last);

    // Closes the connection with a reset, as a client that dies does.
    void reset();
    void close();

private:
    int fd = -1;
    std::string buffered;
};

// The classes of the records, in order.
std::vector<std::string> classesOf(const std::vector<nlohmann::json>& records);

// What a watcher is owed for a run's records (torven-sim --json), in order: a TPV and
// a SKY for each data report, and a TPV of no fix each time the sensor leaves READY
// after one. Each holds the class and what identifies it (the position, the time).
std::vector<nlohmann::json> reportsOwed(const std::vector<nlohmann::json>& runRecords);

// A watcher saw what it was owed: the same records in the same order.
void expectOwed(const std::vector<nlohmann::json>& seen, const std::vector<nlohmann::json>& owed);

}  // namespace e2e
