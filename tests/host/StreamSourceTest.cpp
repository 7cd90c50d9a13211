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
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// What the end hook was told: each call's failed byte.
struct Ends {
    std::mutex lock;
    std::condition_variable called;
    std::vector<int> failed;

    static void hook(void* context, BYTE failed) {
        Ends& ends = *static_cast<Ends*>(context);
        std::lock_guard<std::mutex> hold(ends.lock);
        ends.failed.push_back(failed);
        ends.called.notify_all();
    }
    std::vector<int> waitForOne() {
        std::unique_lock<std::mutex> hold(lock);
        called.wait_for(hold, 5s, [this] { return !failed.empty(); });
        return failed;
    }
};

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

// The end of the stream is told to the host once: clean when the peer closes, a
// failure when it resets; the library does not connect again.
TEST_F(PositionLibraryTcp, TheEndOfTheStreamIsToldOnce) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        Ends ends;
        library.setEndHook(&Ends::hook, &ends);
        LoopbackListener listener;
        ASSERT_TRUE(listener.ready());
        setSource(listener.source());
        ASSERT_EQ(start(), 1);
        Descriptor peer(listener.accept());
        ASSERT_GE(peer.get(), 0);
        ASSERT_TRUE(writeAll(peer.get(), streamLines[0]));
        ASSERT_TRUE(log.waitForCount(1));
        if (reset) {
            const linger abort{1, 0};
            ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        peer.close();
        EXPECT_EQ(ends.waitForOne(), std::vector<int>{reset ? 1 : 0});
        EXPECT_EQ(listener.accept(1500ms), -1) << "connected again without being asked to";
        EXPECT_EQ(library.stop(), 1);
        library.setEndHook(nullptr, nullptr);
        log.clear();
    }
}

// Asked to, the library connects again after a second, and after twice as long each
// time that fails; the new connection's text is delivered as the first's was.
TEST_F(PositionLibraryTcp, ReconnectsWithABackoffWhenAskedTo) {
    Ends ends;
    library.setEndHook(&Ends::hook, &ends);
    setSetting("TORVEN_POSITION_RECONNECT", "on");
    LoopbackListener listener;
    ASSERT_TRUE(listener.ready());
    setSource(listener.source());
    ASSERT_EQ(start(), 1);
    {
        Descriptor peer(listener.accept());
        ASSERT_GE(peer.get(), 0);
        ASSERT_TRUE(writeAll(peer.get(), streamLines[0]));
        ASSERT_TRUE(log.waitForCount(1));
    }
    const Clock::time_point closed = Clock::now();
    Descriptor again(listener.accept(5s));
    ASSERT_GE(again.get(), 0) << "not connected again";
    EXPECT_GE(Clock::now() - closed, 900ms) << "the first wait is a second";
    ASSERT_TRUE(writeAll(again.get(), streamLines[1]));
    EXPECT_TRUE(log.waitForCount(2));
    EXPECT_EQ(library.stop(), 1) << "a stop while connected again";
    EXPECT_EQ(log.texts(), (std::vector<std::string>{streamLines[0], streamLines[1]}));
    EXPECT_TRUE(ends.failed.empty()) << "a stream opened again has not ended";
}

TEST_F(PositionLibraryTcp, StopIsPromptWhileWaitingToReconnect) {
    setSetting("TORVEN_POSITION_RECONNECT", "on");
    LoopbackListener listener;
    ASSERT_TRUE(listener.ready());
    setSource(listener.source());
    ASSERT_EQ(start(), 1);
    Descriptor(listener.accept()).close();
    std::this_thread::sleep_for(100ms);
    const Clock::time_point stopping = Clock::now();
    EXPECT_EQ(library.stop(), 1);
    EXPECT_LT(Clock::now() - stopping, promptly);
}

// A start connecting to a peer that does not answer gives up once the host's
// descriptor is readable, instead of waiting out the connect's 3 s.
TEST_F(PositionLibraryTcp, AStartGivesUpConnectingWhenCancelled) {
    // A listener whose queue is full drops further connections' SYNs.
    Descriptor full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(full.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(full.get(), 0), 0);
    ASSERT_EQ(::getsockname(full.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<std::unique_ptr<Descriptor>> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(std::make_unique<Descriptor>(
            ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
        ::connect(queued.back()->get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Descriptor readEnd(ends[0]), writeEnd(ends[1]);
    library.setCancelDescriptor(readEnd.get());
    setSource("tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    std::thread cancel([&writeEnd] {
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
    });
    EXPECT_EQ(start(), 0);
    cancel.join();
    char byte = 0;
    EXPECT_EQ(::read(readEnd.get(), &byte, 1), 1) << "the library read the host's descriptor";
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
TEST_F(PositionLibrarySerial, APortThatGoesAwayEndsTheStream) {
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
