#include "GpsdClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto listenLimit = 30s;  // to start and say where it listens

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
}

}  // namespace

ServedRun::ServedRun(const std::vector<std::string>& arguments)
    : sim([&arguments] {
          std::vector<std::string> all{"--gpsd", "127.0.0.1:0"};
          all.insert(all.end(), arguments.begin(), arguments.end());
          return all;
      }()),
      pid(sim.pid()) {
    static const std::regex serving("torven-sim: serving gpsd clients on 127\\.0\\.0\\.1:([0-9]+)");
    std::string line;
    std::smatch match;
    while (listening == 0 && sim.readErrorLine(line, listenLimit)) {
        if (std::regex_match(line, match, serving)) {
            listening = static_cast<unsigned>(std::stoul(match[1]));
        }
    }
    if (listening == 0) {
        ADD_FAILURE() << "torven-sim did not say where it serves gpsd clients";
    }
    ended = std::async(std::launch::async, [this] { return sim.finish(); });
}

ServedRun::~ServedRun() {
    if (ended.valid()) {
        interrupt();
        ended.wait();
    }
}

void ServedRun::interrupt() {
    if (pid > 0) {
        kill(pid, SIGINT);
    }
}

Finished ServedRun::finish() {
    Finished finished = ended.get();
    pid = -1;
    return finished;
}

std::vector<std::string> servedDrive(unsigned waitClients) {
    return {"--json", "--clock", fixedClock, "--wait-clients", std::to_string(waitClients)};
}

GpsdClient::GpsdClient(unsigned port, int receiveBuffer) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port << ": " << std::strerror(errno);
    }
}

GpsdClient::~GpsdClient() { close(); }

bool GpsdClient::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd watched{fd, POLLOUT, 0};
        if (poll(&watched, 1, 10000) <= 0) {
            return false;
        }
        const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(put);
    }
    return true;
}

GpsdClient::Read GpsdClient::readLine(std::string& line, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        const std::size_t end = buffered.find('\n');
        if (end != std::string::npos) {
            line = buffered.substr(0, end);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            buffered.erase(0, end + 1);
            return Read::Line;
        }
        pollfd watched{fd, POLLIN, 0};
        if (fd < 0 || poll(&watched, 1, static_cast<int>(leftUntil(deadline).count())) <= 0) {
            return fd < 0 ? Read::Ended : Read::TimedOut;
        }
        char bytes[65536];
        const ssize_t count = recv(fd, bytes, sizeof bytes, 0);
        if (count <= 0) {
            return Read::Ended;
        }
        buffered.append(bytes, static_cast<std::size_t>(count));
    }
}

nlohmann::json GpsdClient::next(std::chrono::milliseconds within) {
    std::string line;
    const Read read = readLine(line, within);
    if (read != Read::Line) {
        ADD_FAILURE() << (read == Read::Ended ? "the server ended the connection"
                                              : "no record in time");
        return nlohmann::json();
    }
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << line;
        return nlohmann::json();
    }
    return record;
}

bool GpsdClient::readToEnd(std::vector<nlohmann::json>& records, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::string line;
    for (;;) {
        switch (readLine(line, leftUntil(deadline))) {
            case Read::Line: {
                const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
                if (record.is_discarded()) {
                    ADD_FAILURE() << "not JSON: " << line;
                }
                records.push_back(record);
                break;
            }
            case Read::Ended:
                close();  // as a client does at the end of the stream
                return true;
            case Read::TimedOut:
                return false;
        }
    }
}

std::vector<nlohmann::json> GpsdClient::ask(const std::string& request, const std::string& last) {
    std::vector<nlohmann::json> answer;
    EXPECT_TRUE(send(request)) << request;
    while (answer.empty() || answer.back().value("class", "") != last) {
        nlohmann::json record = next();
        if (record.is_null()) {
            break;
        }
        answer.push_back(std::move(record));
    }
    return answer;
}

void GpsdClient::reset() {
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close();
}

void GpsdClient::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

std::vector<std::string> classesOf(const std::vector<nlohmann::json>& records) {
    std::vector<std::string> classes;
    for (const nlohmann::json& record : records) {
        classes.push_back(record.is_object() ? record.value("class", "?") : "?");
    }
    return classes;
}

std::vector<nlohmann::json> reportsOwed(const std::vector<nlohmann::json>& runRecords) {
    std::vector<nlohmann::json> owed;
    bool ready = false;
    const nlohmann::json* lastReport = nullptr;
    for (const nlohmann::json& record : runRecords) {
        if (record["class"] == "state") {
            const bool nowReady = record["state"] == "READY";
            if (ready && !nowReady && lastReport != nullptr) {
                owed.push_back(
                    {{"class", "TPV"}, {"mode", 1}, {"lat", (*lastReport)["latitude_degrees"]}});
            }
            ready = nowReady;
        } else if (record["class"] == "data") {
            owed.push_back({{"class", "TPV"}, {"lat", record["latitude_degrees"]}});
            owed.push_back({{"class", "SKY"}, {"time", record["timestamp"]}});
            lastReport = &record;
        }
    }
    return owed;
}

void expectOwed(const std::vector<nlohmann::json>& seen, const std::vector<nlohmann::json>& owed) {
    ASSERT_EQ(seen.size(), owed.size());
    for (std::size_t i = 0; i < owed.size(); ++i) {
        for (const auto& [key, value] : owed[i].items()) {
            ASSERT_EQ(seen[i].value(key, nlohmann::json()), value)
                << "record " << i << ": " << seen[i];
        }
    }
}

}  // namespace e2e
