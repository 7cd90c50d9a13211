// Starting and stopping: what the driver's streaming relies on. A start either
// delivers or fails cleanly; a stop returns only when no callback is running and
// none will come.
#include "PositionLibraryFixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace torven::testing {
namespace {

const std::string fewLines =
    "$GPGGA,123519.000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4E\r\n"
    "$GPRMC,123519.000,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*7B\r\n"
    "$GPGSV,1,1,01,04,77,048,42*40\r\n";

using PositionLibraryLifecycle = PositionLibraryTest;

TEST_F(PositionLibraryLifecycle, StartsOnceUntilStoppedAndAgainAfterwards) {
    setSource(writeCapture("few.log", fewLines));
    ASSERT_EQ(start(), 1);
    EXPECT_EQ(start(), 0) << "a second start while started";
    EXPECT_EQ(library.stop(), 1);
    EXPECT_EQ(library.stop(), 0) << "a stop when already stopped";

    log.clear();
    ASSERT_EQ(start(), 1) << "a start after a stop";
    EXPECT_TRUE(log.waitForCount(3));
    EXPECT_EQ(library.stop(), 1);
}

TEST_F(PositionLibraryLifecycle, StopBeforeAnyStartReportsNothingStopped) {
    EXPECT_EQ(library.stop(), 0);
}

TEST_F(PositionLibraryLifecycle, NullCallbackIsRefusedAndLeavesTheLibraryStartable) {
    setSource(writeCapture("few.log", fewLines));
    EXPECT_EQ(start(nullptr), 0);
    EXPECT_EQ(library.stop(), 0) << "the refused start left something running";
    EXPECT_EQ(start(), 1);
}

// The portion the callback checks: calls overlapping each other, calls on the thread
// that started the library, calls after a stop returned.
struct CallWatch {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> onCallerThread{false};
    std::atomic<bool> afterStop{false};
    std::atomic<bool> stopReturned{false};
    std::atomic<long> calls{0};
    std::thread::id caller;
    std::mutex threadsLock;
    std::set<std::thread::id> threads;
};
CallWatch* watch = nullptr;

void watchedCallback(const char*) {
    if (watch->inside.fetch_add(1) != 0) {
        watch->overlapped = true;
    }
    if (watch->stopReturned) {
        watch->afterStop = true;
    }
    if (std::this_thread::get_id() == watch->caller) {
        watch->onCallerThread = true;
    }
    {
        std::lock_guard<std::mutex> hold(watch->threadsLock);
        watch->threads.insert(std::this_thread::get_id());
    }
    ++watch->calls;
    watch->inside.fetch_sub(1);
}

// A capture long enough, cut into single bytes, that every stop falls in the middle
// of the delivery.
TEST_F(PositionLibraryLifecycle, NoCallbackOnceStopHasReturned) {
    std::string many;
    while (many.size() < 200000) {
        many += fewLines;
    }
    setSource(writeCapture("many.log", many));
    setChunking("bytes:1");
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CallWatch seen;
        seen.caller = std::this_thread::get_id();
        watch = &seen;
        ASSERT_EQ(start(&watchedCallback), 1);
        while (seen.calls < 1 + round * 50) {
            std::this_thread::yield();
        }
        ASSERT_EQ(library.stop(), 1);
        seen.stopReturned = true;
        const long callsAtStop = seen.calls;
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(seen.afterStop);
        EXPECT_EQ(seen.calls, callsAtStop);
        EXPECT_LT(callsAtStop, static_cast<long>(many.size())) << "the stop came too late to test";
        EXPECT_FALSE(seen.overlapped);
        EXPECT_FALSE(seen.onCallerThread);
        EXPECT_EQ(seen.threads.size(), 1u) << "deliveries of one start came from several threads";
        watch = nullptr;
    }
}

// The driver never does this, but a callback that stops the library must not hang
// it: the thread cannot wait for itself.
std::atomic<int> stopResultInCallback{-1};

void stoppingCallback(const char*) {
    if (stopResultInCallback == -1) {
        stopResultInCallback = positionLibrary().stop();
    }
}

TEST_F(PositionLibraryLifecycle, StopFromInsideTheCallbackIsRefused) {
    setSource(writeCapture("few.log", fewLines));
    stopResultInCallback = -1;
    ASSERT_EQ(start(&stoppingCallback), 1);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (stopResultInCallback == -1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(stopResultInCallback, 0);
    EXPECT_EQ(library.stop(), 1);
}

// A callback held inside the library while two stops and a start arrive.
struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> entered{false};
};
Gate* gate = nullptr;

void gatedCallback(const char*) {
    std::unique_lock<std::mutex> hold(gate->lock);
    gate->entered = true;
    // Bounded, so that a fault in the library fails the test instead of hanging it.
    gate->opened.wait_for(hold, 2s, [] { return gate->open; });
}

TEST_F(PositionLibraryLifecycle, EveryStopWaitsForTheRunningCallback) {
    setSource(writeCapture("few.log", fewLines));
    Gate held;
    gate = &held;
    ASSERT_EQ(start(&gatedCallback), 1);
    while (!held.entered) {
        std::this_thread::yield();
    }
    auto first = std::async(std::launch::async, [this] { return library.stop(); });
    std::this_thread::sleep_for(50ms);
    auto second = std::async(std::launch::async, [this] { return library.stop(); });
    EXPECT_EQ(start(), 0) << "a start while the library is still stopping";
    EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout)
        << "a stop returned while a callback was running";
    EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout)
        << "a second stop returned while a callback was running";
    {
        std::lock_guard<std::mutex> hold(held.lock);
        held.open = true;
    }
    held.opened.notify_all();
    const int results = first.get() + second.get();
    EXPECT_EQ(results, 1) << "exactly one of the two stops stopped the library";
    gate = nullptr;
}

// Each start that must fail, with what makes it fail. Every row is refused with one
// line on stderr and leaves nothing running.
TEST_F(PositionLibraryLifecycle, StartFailsWhenTheSettingsOrTheSourceAreUnusable) {
    const std::string capture = writeCapture("few.log", fewLines).string();

    // Bound and not listening: a connection to it is refused at once.
    const int closedSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(closedSocket, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closedSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(closedSocket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string refusedPort = std::to_string(ntohs(address.sin_port));

    struct Case {
        const char* legend;
        std::optional<std::string> source;
        std::optional<std::string> chunking;
        std::optional<std::string> chunkMax;
        std::optional<std::string> pace;
    } const cases[] = {
        {"no source set", std::nullopt, {}, {}, {}},
        {"empty source", "", {}, {}, {}},
        {"missing capture", (folder / "absent.log").string(), {}, {}, {}},
        {"capture is a folder", folder.string(), {}, {}, {}},
        {"missing serial device", "serial:" + (folder / "ttyNone").string(), {}, {}, {}},
        {"serial device that is no terminal", "serial:" + capture, {}, {}, {}},
        {"serial without a path", "serial:@9600", {}, {}, {}},
        {"serial baud not a number", "serial:" + capture + "@fast", {}, {}, {}},
        {"serial baud not a line speed", "serial:" + capture + "@12345", {}, {}, {}},
        {"tcp without a port", "tcp:127.0.0.1", {}, {}, {}},
        {"tcp without a host", "tcp::" + refusedPort, {}, {}, {}},
        {"tcp port 0", "tcp:127.0.0.1:0", {}, {}, {}},
        {"tcp port above 65535", "tcp:127.0.0.1:65536", {}, {}, {}},
        {"tcp port by name", "tcp:127.0.0.1:http", {}, {}, {}},
        {"tcp port with a sign", "tcp:127.0.0.1:+80", {}, {}, {}},
        {"tcp IPv6 without a closing bracket", "tcp:[::1:" + refusedPort, {}, {}, {}},
        {"tcp refused", "tcp:127.0.0.1:" + refusedPort, {}, {}, {}},
        {"unknown chunking", capture, "words", {}, {}},
        {"bytes without a count", capture, "bytes:", {}, {}},
        {"bytes:0", capture, "bytes:0", {}, {}},
        {"bytes above the longest cut", capture, "bytes:65537", {}, {}},
        {"random without a seed", capture, "random:", {}, {}},
        {"random seed negative", capture, "random:-1", {}, {}},
        {"random seed above 32 bits", capture, "random:4294967296", {}, {}},
        {"random with a longest cut of 0", capture, "random:1", "0", {}},
        {"random with a longest cut not a number", capture, "random:1", "many", {}},
        {"unknown pace", capture, {}, {}, "slow"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.legend);
        setSetting("TORVEN_POSITION_SOURCE", row.source);
        setSetting("TORVEN_POSITION_CHUNKING", row.chunking);
        setSetting("TORVEN_POSITION_CHUNK_MAX", row.chunkMax);
        setSetting("TORVEN_POSITION_PACE", row.pace);
        ::testing::internal::CaptureStderr();
        const BYTE started = start();
        const std::string trace = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(started, 0);
        EXPECT_EQ(library.stop(), 0) << "the refused start left something running";
        EXPECT_EQ(trace.rfind("LocationHelper: ", 0), 0u) << trace;
        EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1) << trace;
    }
    ::close(closedSocket);
    EXPECT_TRUE(log.texts().empty());
}

struct HookCalls {
    std::mutex lock;
    std::vector<size_t> deliveriesSeen;  // the log's size at each call
};

void recordHookCall(void* context) {
    auto* calls = static_cast<HookCalls*>(context);
    std::lock_guard<std::mutex> hold(calls->lock);
    calls->deliveriesSeen.push_back(DeliveryLog::instance().deliveries().size());
}

TEST_F(PositionLibraryLifecycle, EachHookRunsOncePerDeliveryOnItsSideOfTheCallback) {
    const struct {
        const char* legend;
        LocationHelperSetDeliveryHookFn set;
        std::vector<size_t> seen;  // the deliveries each call saw
    } hooks[] = {
        {"after each callback", library.setDeliveryHook, {1, 2, 3}},
        {"before each callback", library.setHandOverHook, {0, 1, 2}},
    };
    setSource(writeCapture("few.log", fewLines));
    for (const auto& hook : hooks) {
        SCOPED_TRACE(hook.legend);
        log.clear();
        HookCalls calls;
        hook.set(&recordHookCall, &calls);
        ASSERT_EQ(start(), 1);
        ASSERT_TRUE(log.waitForCount(3));
        EXPECT_EQ(library.stop(), 1);
        hook.set(nullptr, nullptr);
        EXPECT_EQ(calls.deliveriesSeen, hook.seen);

        log.clear();
        ASSERT_EQ(start(), 1);
        ASSERT_TRUE(log.waitForCount(3));
        EXPECT_EQ(library.stop(), 1);
        EXPECT_EQ(calls.deliveriesSeen.size(), 3u) << "a cleared hook was still called";
    }
}

}  // namespace
}  // namespace torven::testing
