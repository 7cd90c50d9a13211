#include <platform/Tracing.h>
#include <standin/TraceControl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace {

const GUID controlGuid = {0x0c2f7d44, 0x5e19, 0x4a3b, {0xb1, 0x6e, 0x72, 0x08, 0xd5, 0x3a, 0x9c, 0x11}};
const GUID messageGuid = {0x91e4b0a7, 0x3c28, 0x4f65, {0x8d, 0x2a, 0x10, 0x7b, 0xe6, 0x45, 0x0f, 0x3d}};
const GUID bystanderGuid = {0x4d7a9e12, 0x6b30, 0x4c81, {0xa5, 0x9f, 0x2e, 0x64, 0x1c, 0xd8, 0x73, 0x06}};

// Written by the control callback on the controller's thread while writers read it,
// as a driver's control block is.
struct SharedSession {
    std::atomic<TRACEHANDLE> logger{0};
    std::atomic<TRACEHANDLE> everGiven[512]{};
    std::atomic<int> given{0};
};

ULONG WINAPI control(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer) {
    auto* session = static_cast<SharedSession*>(context);
    if (code == WMI_ENABLE_EVENTS) {
        const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
        const int slot = session->given.fetch_add(1);
        if (slot < 512) {
            session->everGiven[slot].store(logger);
        }
        session->logger.store(logger);
    } else if (code == WMI_DISABLE_EVENTS) {
        session->logger.store(0);
    }
    return ERROR_SUCCESS;
}

ULONG WINAPI ignoreControl(WMIDPREQUESTCODE, PVOID, ULONG*, PVOID) { return ERROR_SUCCESS; }

// Writers trace as fast as they can while the controller enables and disables the
// provider and a bystander provider comes and goes. Every message accepted must be
// in the sink once, in the order written, and only those.
TEST(TraceSessionsConcurrency, WritersRaceTheController) {
    constexpr int writerCount = 4;
    constexpr LONG maxMessagesPerWriter = 20000;
    constexpr int controlCycles = 200;

    standin::takeTraceRecords();
    SharedSession session;
    TRACEHANDLE registration = 0;
    ASSERT_EQ(RegisterTraceGuidsW(control, &session, &controlGuid, 0, nullptr, nullptr, nullptr,
                                  &registration),
              ERROR_SUCCESS);
    std::atomic<long> heard{0};
    standin::setTraceListener([&heard](const standin::TraceRecord&) { heard.fetch_add(1); });

    std::atomic<bool> failed{false};
    std::atomic<bool> controllerDone{false};
    std::atomic<long> accepted{0};
    std::vector<std::thread> threads;
    for (int writer = 0; writer < writerCount; ++writer) {
        threads.emplace_back([&, writer] {
            // Runs as long as the controller does, which is bounded; the attempt number
            // is the message's argument.
            LONG written = 0;
            for (LONG i = 0; written < maxMessagesPerWriter && !controllerDone.load(); ++i) {
                const ULONG result =
                    TraceMessage(session.logger.load(), TRACE_MESSAGE_GUID, &messageGuid,
                                 static_cast<USHORT>(writer), static_cast<const void*>(&i),
                                 sizeof(i), static_cast<const void*>(nullptr), size_t{0});
                if (result == ERROR_SUCCESS) {
                    ++written;
                    accepted.fetch_add(1);
                } else if (result != ERROR_INVALID_HANDLE) {
                    failed.store(true);
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int cycle = 0; cycle < controlCycles; ++cycle) {
            const long before = accepted.load();
            if (standin::enableTraceProvider(controlGuid, TRACE_LEVEL_VERBOSE, 1) !=
                ERROR_SUCCESS) {
                failed.store(true);
            }
            // Stay enabled until a writer got through, or briefly at most.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
            while (accepted.load() == before && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            if (standin::disableTraceProvider(controlGuid) != ERROR_SUCCESS) {
                failed.store(true);
            }
        }
        controllerDone.store(true);
    });
    threads.emplace_back([&] {
        for (int cycle = 0; cycle < controlCycles; ++cycle) {
            TRACEHANDLE bystander = 0;
            if (RegisterTraceGuidsW(ignoreControl, nullptr, &bystanderGuid, 0, nullptr, nullptr,
                                    nullptr, &bystander) != ERROR_SUCCESS ||
                UnregisterTraceGuids(bystander) != ERROR_SUCCESS) {
                failed.store(true);
            }
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    standin::setTraceListener({});
    EXPECT_EQ(UnregisterTraceGuids(registration), ERROR_SUCCESS);
    EXPECT_FALSE(failed.load()) << "a call failed other than with ERROR_INVALID_HANDLE";

    const std::vector<standin::TraceRecord> records = standin::takeTraceRecords();
    EXPECT_GT(accepted.load(), 0) << "no message met an enabled session";
    EXPECT_EQ(static_cast<long>(records.size()), accepted.load());
    EXPECT_EQ(heard.load(), accepted.load());

    // Sessions follow one another, so a message recorded for a session after the
    // next one began was accepted after its session was disabled.
    std::map<TRACEHANDLE, int> sessionOrder;
    for (int slot = 0; slot < std::min(session.given.load(), 512); ++slot) {
        sessionOrder.emplace(session.everGiven[slot].load(), slot);
    }
    std::map<USHORT, LONG> lastCounter;
    ULONG64 lastSequence = 0;
    int lastSession = 0;
    for (const standin::TraceRecord& record : records) {
        ASSERT_GT(record.sequence, lastSequence) << "sink out of sequence order";
        lastSequence = record.sequence;
        const auto order = sessionOrder.find(record.logger);
        ASSERT_NE(order, sessionOrder.end()) << "recorded on a session never given";
        ASSERT_GE(order->second, lastSession) << "recorded after its session was disabled";
        lastSession = order->second;
        ASSERT_EQ(record.arguments.size(), 1u);
        ASSERT_EQ(record.arguments[0].size(), sizeof(LONG));
        LONG counter = 0;
        memcpy(&counter, record.arguments[0].data(), sizeof(counter));
        const auto previous = lastCounter.find(record.messageNumber);
        if (previous != lastCounter.end()) {
            ASSERT_GT(counter, previous->second) << "writer " << record.messageNumber
                                                 << "'s messages out of order";
        }
        lastCounter[record.messageNumber] = counter;
    }
}

}  // namespace
