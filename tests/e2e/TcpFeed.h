// A live NMEA source on 127.0.0.1, as a modem's TCP stream would be.
#pragma once

#include <future>
#include <string>
#include <vector>

namespace e2e {

// Accepts one client, sends it the text and keeps the connection open until it is
// destroyed.
class TcpFeed {
public:
    explicit TcpFeed(std::string text);
    ~TcpFeed();
    TcpFeed(const TcpFeed&) = delete;
    TcpFeed& operator=(const TcpFeed&) = delete;

    // For --source.
    std::string source() const { return "tcp:127.0.0.1:" + std::to_string(port); }

private:
    int listener = -1;
    unsigned port = 0;
    std::promise<void> done;
    std::future<void> server;
};

// A peer on 127.0.0.1 that never answers a connect: its listener's queue is full, so
// the next connection's SYN is dropped. Closed when destroyed.
class SilentPeer {
public:
    SilentPeer();
    ~SilentPeer();
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    // For --source.
    std::string source() const { return "tcp:127.0.0.1:" + std::to_string(port); }

private:
    int listener = -1;
    unsigned port = 0;
    std::vector<int> waiting;
};

}  // namespace e2e
