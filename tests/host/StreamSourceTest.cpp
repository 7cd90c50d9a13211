// Live sources: a TCP stream from a listener of the test's own on 127.0.0.1, and a
// serial port played by a pseudo-terminal. Both deliver what arrives, however it was
// split on the way, and both let a stop through while nothing arrives.
#include "PositionLibraryFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace torven::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto promptly = 400ms;

const std::string firstPart =
    "$GPGGA,123519.000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4E\r\n"
    "$GPRMC,123519.000,A,4807.";
const std::string secondPart =
    "038,N,01131.000,E,022.4,084.4,230394,003.1,W*7B\r\n"
    "$PZXFI,123519.000,4807.038,N,01131.000,E,545.4,12.5*00\r\n";
const std::vector<std::string> streamLines = {
    "$GPGGA,123519.000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4E\r\n",
    "$GPRMC,123519.000,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*7B\r\n",
    "$PZXFI,123519.000,4807.038,N,01131.000,E,545.4,12.5*00\r\n",
};

bool writeAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno != EINTR) {
            return false;
        }
        written += count > 0 ? static_cast<size_t>(count) : 0;
    }
    return true;
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

// One listening socket on an ephemeral loopback port.
class LoopbackListener {
public:
    LoopbackListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_.get() < 0 ||
            ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_.get(), 1) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
    }

    bool ready() const { return port_ != 0; }
    std::string source() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

    // The library's connection, or -1 if none came within the time.
    int accept(std::chrono::milliseconds within = 1s) {
        pollfd watched{socket_.get(), POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(within.count())) != 1) {
            return -1;
        }
        return ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    Descriptor socket_;
    unsigned short port_ = 0;
};

using PositionLibraryTcp = PositionLibraryTest;

TEST_F(PositionLibraryTcp, DeliversTheStreamLineByLineUntilThePeerCloses) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.ready()) << std::strerror(errno);
    setSource(listener.source());
    ASSERT_EQ(start(), 1);
    Descriptor peer(listener.accept());
    ASSERT_GE(peer.get(), 0) << "the library did not connect";
    ASSERT_TRUE(writeAll(peer.get(), firstPart));
    ASSERT_TRUE(log.waitForCount(1));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.texts().size(), 1u) << "half a line was delivered as a line";
    ASSERT_TRUE(writeAll(peer.get(), secondPart));
    peer.close();
    EXPECT_TRUE(log.waitForCount(streamLines.size()));
    EXPECT_EQ(library.stop(), 1);
    EXPECT_EQ(log.texts(), streamLines);
}

TEST_F(PositionLibraryTcp, StopIsPromptWhileTheStreamIsSilent) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.ready()) << std::strerror(errno);
    setSource(listener.source());
    ASSERT_EQ(start(), 1);
    Descriptor peer(listener.accept());
    ASSERT_GE(peer.get(), 0) << "the library did not connect";
    std::this_thread::sleep_for(20ms);
    const Clock::time_point stopping = Clock::now();
    EXPECT_EQ(library.stop(), 1);
    EXPECT_LT(Clock::now() - stopping, promptly);
    EXPECT_TRUE(log.texts().empty());
}

// A cut waits for all of its bytes, so a seed cuts a stream that trickles in as it
// cuts the same text read from a file at once.
TEST_F(PositionLibraryTcp, RandomCutsDoNotDependOnHowTheTextArrives) {
    const std::string text = firstPart + secondPart;
    setChunking("random:99");
    setSetting("TORVEN_POSITION_CHUNK_MAX", "16");
    setSource(writeCapture("whole.log", text).string());
    ASSERT_EQ(start(), 1);
    ASSERT_TRUE(log.waitForBytes(text.size()));
    EXPECT_EQ(library.stop(), 1);
    const std::vector<std::string> fromFile = log.texts();

    log.clear();
    LoopbackListener listener;
    ASSERT_TRUE(listener.ready()) << std::strerror(errno);
    setSource(listener.source());
    ASSERT_EQ(start(), 1);
    Descriptor peer(listener.accept());
    ASSERT_GE(peer.get(), 0) << "the library did not connect";
    for (size_t at = 0; at < text.size(); at += 5) {
        ASSERT_TRUE(writeAll(peer.get(), text.substr(at, 5)));
        std::this_thread::sleep_for(1ms);
    }
    peer.close();
    EXPECT_TRUE(log.waitForBytes(text.size()));
    EXPECT_EQ(library.stop(), 1);
    EXPECT_EQ(log.texts(), fromFile);
}

// A pseudo-terminal stands in for the modem's port: the test writes to the master
// side, the library reads the other.
class PositionLibrarySerial : public PositionLibraryTest {
protected:
    void SetUp() override {
        PositionLibraryTest::SetUp();
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0) {
            GTEST_SKIP() << "no pseudo-terminals here: " << std::strerror(errno);
        }
        master_ = std::make_unique<Descriptor>(master);
        const char* name = nullptr;
        if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            (name = ::ptsname(master)) == nullptr) {
            GTEST_SKIP() << "cannot set up a pseudo-terminal: " << std::strerror(errno);
        }
        terminal_ = name;
    }

    std::unique_ptr<Descriptor> master_;
    std::string terminal_;
};

// The line is raw: a terminal left in its cooked mode would turn the CR of every
// CR LF into a line feed of its own, and echo the text back.
TEST_F(PositionLibrarySerial, DeliversWhatThePortReceivesUnchanged) {
    for (const char* speed : {"", "@4800", "@115200"}) {
        SCOPED_TRACE(std::string("serial:") + terminal_ + speed);
        log.clear();
        setSource("serial:" + terminal_ + speed);
        ASSERT_EQ(start(), 1);
        ASSERT_TRUE(writeAll(master_->get(), firstPart));
        ASSERT_TRUE(writeAll(master_->get(), secondPart));
        EXPECT_TRUE(log.waitForCount(streamLines.size()));
        // Asked while the port is still open: once closed, the master reads as hung up.
        pollfd echoed{master_->get(), POLLIN, 0};
        EXPECT_EQ(::poll(&echoed, 1, 0), 0) << "the port echoed what it received";
        EXPECT_EQ(library.stop(), 1);
        EXPECT_EQ(log.texts(), streamLines);
    }
}

TEST_F(PositionLibrarySerial, StopIsPromptWhileThePortIsSilent) {
    setSource("serial:" + terminal_);
    ASSERT_EQ(start(), 1);
    std::this_thread::sleep_for(20ms);
    const Clock::time_point stopping = Clock::now();
    EXPECT_EQ(library.stop(), 1);
    EXPECT_LT(Clock::now() - stopping, promptly);
}

// The modem going away ends the stream; the library stays started until stopped.
TEST_F(PositionLibrarySerial, APortThatGoesAwayEndsTheStreamQuietly) {
    setSource("serial:" + terminal_);
    ASSERT_EQ(start(), 1);
    ASSERT_TRUE(writeAll(master_->get(), streamLines[0]));
    ASSERT_TRUE(log.waitForCount(1));
    master_->close();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(library.stop(), 1);
    EXPECT_EQ(log.texts(), std::vector<std::string>{streamLines[0]});
}

}  // namespace
}  // namespace torven::testing
