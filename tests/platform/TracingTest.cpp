#include <platform/Tracing.h>
#include <standin/TraceControl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr TRACEHANDLE invalidTraceHandle = ~TRACEHANDLE{0};
constexpr ULONG errorMoreData = 234;
constexpr ULONG driverMessageFlags = TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID |
                                     TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;

const GUID messageGuid = {0x6b0e1c3a, 0x2f41, 0x4e8d, {0x9a, 0x10, 0x33, 0x5c, 0x7e, 0x01, 0x42, 0x99}};

// The registry is process-wide: each test takes control GUIDs of its own so that no
// provider another test left behind can answer.
GUID newControlGuid() {
    static UCHAR next = 0;
    return GUID{0x3f9d2a61, 0x77c0, 0x4b1e, {0x8e, 0x52, 0x0d, 0x19, 0xa4, 0x6f, 0x00, ++next}};
}

// A provider that remembers each control call and what the platform told it then.
class RecordingProvider {
public:
    struct Call {
        WMIDPREQUESTCODE code;
        bool hadBuffer;
        TRACEHANDLE logger;
        UCHAR level;
        ULONG flags;
        DWORD lastError;
    };

    explicit RecordingProvider(const GUID& controlGuid) {
        TRACE_GUID_REGISTRATION registration{&messageGuid, nullptr};
        result = RegisterTraceGuidsW(callback, this, &controlGuid, 1, &registration, nullptr,
                                     nullptr, &handle);
    }
    ~RecordingProvider() {
        if (handle != 0) {
            UnregisterTraceGuids(handle);
        }
    }
    RecordingProvider(const RecordingProvider&) = delete;
    RecordingProvider& operator=(const RecordingProvider&) = delete;

    ULONG result = ERROR_SUCCESS;
    TRACEHANDLE handle = 0;
    std::vector<Call> calls;

    TRACEHANDLE logger() const { return calls.empty() ? 0 : calls.back().logger; }

private:
    static ULONG WINAPI callback(WMIDPREQUESTCODE code, PVOID context, ULONG* /*bufferSize*/,
                                 PVOID buffer) {
        auto* self = static_cast<RecordingProvider*>(context);
        Call call{code, buffer != nullptr, 0, 0, 0, ERROR_SUCCESS};
        if (code == WMI_ENABLE_EVENTS) {
            // A level or flags of 0 is told from failure by the last error only.
            SetLastError(ERROR_SUCCESS);
            call.logger = GetTraceLoggerHandle(buffer);
            call.level = GetTraceEnableLevel(call.logger);
            call.flags = GetTraceEnableFlags(call.logger);
            call.lastError = GetLastError();
        }
        self->calls.push_back(call);
        return ERROR_SUCCESS;
    }
};

std::vector<BYTE> bytesOf(const void* data, size_t length) {
    const auto* bytes = static_cast<const BYTE*>(data);
    return std::vector<BYTE>(bytes, bytes + length);
}

class TraceSessions : public ::testing::Test {
protected:
    void SetUp() override { standin::takeTraceRecords(); }
    void TearDown() override {
        standin::setTraceListener({});
        standin::failTraceRegistrations(0, ERROR_SUCCESS);
        standin::takeTraceRecords();
    }

    const GUID controlGuid = newControlGuid();
};

ULONG WINAPI ignoreControl(WMIDPREQUESTCODE, PVOID, ULONG*, PVOID) { return ERROR_SUCCESS; }

TEST_F(TraceSessions, RegistrationChecksItsArguments) {
    const struct {
        const char* legend;
        bool callback;
        bool controlGuid;
        bool handle;
        ULONG guidCount;
        bool array;
        bool entryGuid;
        ULONG expected;
    } cases[] = {
        {"one class GUID", true, true, true, 1, true, true, ERROR_SUCCESS},
        {"no class GUIDs", true, true, true, 0, false, true, ERROR_SUCCESS},
        {"no control callback", false, true, true, 1, true, true, ERROR_INVALID_PARAMETER},
        {"no control GUID", true, false, true, 1, true, true, ERROR_INVALID_PARAMETER},
        {"nowhere to put the handle", true, true, false, 1, true, true,
         ERROR_INVALID_PARAMETER},
        {"a count without an array", true, true, true, 1, false, true,
         ERROR_INVALID_PARAMETER},
        {"an array without a count", true, true, true, 0, true, true, ERROR_INVALID_PARAMETER},
        {"an array entry without a GUID", true, true, true, 1, true, false,
         ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        TRACE_GUID_REGISTRATION entry{c.entryGuid ? &messageGuid : nullptr, nullptr};
        TRACEHANDLE handle = 99;
        const ULONG result = RegisterTraceGuidsW(
            c.callback ? ignoreControl : nullptr, nullptr, c.controlGuid ? &controlGuid : nullptr,
            c.guidCount, c.array ? &entry : nullptr, nullptr, nullptr, c.handle ? &handle : nullptr);
        EXPECT_EQ(result, c.expected);
        if (!c.handle) {
            continue;
        }
        if (result == ERROR_SUCCESS) {
            EXPECT_NE(handle, 0u);
            if (c.array) {
                EXPECT_NE(entry.RegHandle, nullptr);
            }
            EXPECT_EQ(UnregisterTraceGuids(handle), ERROR_SUCCESS);
        } else {
            EXPECT_EQ(handle, 0u);
        }
    }
}

TEST_F(TraceSessions, InjectedRegistrationFailuresRunOut) {
    standin::failTraceRegistrations(2, ERROR_NOT_ENOUGH_MEMORY);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        RecordingProvider failing(controlGuid);
        EXPECT_EQ(failing.result, ERROR_NOT_ENOUGH_MEMORY) << "attempt " << attempt;
        EXPECT_EQ(failing.handle, 0u) << "attempt " << attempt;
    }
    RecordingProvider third(controlGuid);
    EXPECT_EQ(third.result, ERROR_SUCCESS);

    standin::failTraceRegistrations(5, ERROR_OUTOFMEMORY);
    standin::failTraceRegistrations(0, ERROR_OUTOFMEMORY);
    RecordingProvider afterClearing(controlGuid);
    EXPECT_EQ(afterClearing.result, ERROR_SUCCESS);
}

TEST_F(TraceSessions, UnregisteringNeedsALiveHandle) {
    TRACEHANDLE first = 0;
    TRACEHANDLE second = 0;
    ASSERT_EQ(RegisterTraceGuidsW(ignoreControl, nullptr, &controlGuid, 0, nullptr, nullptr,
                                  nullptr, &first),
              ERROR_SUCCESS);
    ASSERT_EQ(RegisterTraceGuidsW(ignoreControl, nullptr, &controlGuid, 0, nullptr, nullptr,
                                  nullptr, &second),
              ERROR_SUCCESS);
    EXPECT_NE(first, second);
    EXPECT_EQ(UnregisterTraceGuids(first), ERROR_SUCCESS);
    EXPECT_EQ(UnregisterTraceGuids(first), ERROR_INVALID_PARAMETER) << "unregistered twice";
    EXPECT_EQ(UnregisterTraceGuids(0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(UnregisterTraceGuids(second), ERROR_SUCCESS);
    EXPECT_EQ(standin::enableTraceProvider(controlGuid, TRACE_LEVEL_VERBOSE, 1),
              ERROR_NOT_FOUND);
}

TEST_F(TraceSessions, ControllerNeedsARegisteredProvider) {
    EXPECT_EQ(standin::enableTraceProvider(controlGuid, TRACE_LEVEL_ERROR, 1), ERROR_NOT_FOUND);
    EXPECT_EQ(standin::disableTraceProvider(controlGuid), ERROR_NOT_FOUND);
}

// Enabling an enabled provider again changes its level and flags on the same session.
TEST_F(TraceSessions, CallbackReadsLevelAndFlagsOfItsSession) {
    RecordingProvider provider(controlGuid);
    ASSERT_EQ(provider.result, ERROR_SUCCESS);
    const struct {
        const char* legend;
        UCHAR level;
        ULONG flags;
    } cases[] = {
        {"first enable", TRACE_LEVEL_INFORMATION, 0x4000000},
        {"raised level, more flags", TRACE_LEVEL_VERBOSE, 0xFFFFFFFF},
        {"level and flags 0 are a valid enable", TRACE_LEVEL_NONE, 0},
        {"lowered level", TRACE_LEVEL_ERROR, 0x1},
    };
    TRACEHANDLE session = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        provider.calls.clear();
        ASSERT_EQ(standin::enableTraceProvider(controlGuid, c.level, c.flags), ERROR_SUCCESS);
        ASSERT_EQ(provider.calls.size(), 1u);
        const RecordingProvider::Call& call = provider.calls.front();
        EXPECT_EQ(call.code, WMI_ENABLE_EVENTS);
        EXPECT_TRUE(call.hadBuffer);
        EXPECT_NE(call.logger, 0u);
        EXPECT_NE(call.logger, invalidTraceHandle);
        EXPECT_EQ(call.level, c.level);
        EXPECT_EQ(call.flags, c.flags);
        EXPECT_EQ(call.lastError, ERROR_SUCCESS);
        if (session == 0) {
            session = call.logger;
        }
        EXPECT_EQ(call.logger, session) << "a new session for an enabled provider";
    }
}

TEST_F(TraceSessions, EnablingReachesOnlyProvidersOfThatControlGuid) {
    RecordingProvider first(controlGuid);
    RecordingProvider second(controlGuid);
    const GUID otherGuid = newControlGuid();
    RecordingProvider other(otherGuid);
    ASSERT_EQ(standin::enableTraceProvider(controlGuid, TRACE_LEVEL_WARNING, 2), ERROR_SUCCESS);
    ASSERT_EQ(first.calls.size(), 1u);
    ASSERT_EQ(second.calls.size(), 1u);
    EXPECT_TRUE(other.calls.empty());
    EXPECT_NE(first.logger(), second.logger()) << "two providers share one session handle";
    EXPECT_EQ(second.calls.front().level, TRACE_LEVEL_WARNING);
}

TEST_F(TraceSessions, GetTraceLoggerHandleRejectsNull) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetTraceLoggerHandle(nullptr), invalidTraceHandle);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(TraceSessions, MessagesKeepTheirArgumentsInOrder) {
    RecordingProvider provider(controlGuid);
    ASSERT_EQ(standin::enableTraceProvider(controlGuid, TRACE_LEVEL_VERBOSE, 1), ERROR_SUCCESS);
    const TRACEHANDLE logger = provider.logger();

    const LONG number = -123456;
    const WCHAR text[] = L"$GPGGA";
    const char empty = 'x';
    ASSERT_EQ(TraceMessage(logger, driverMessageFlags, &messageGuid, 10,
                           static_cast<const void*>(&number), sizeof(number),
                           static_cast<const void*>(text), sizeof(text),
                           static_cast<const void*>(&empty), size_t{0},
                           static_cast<const void*>(nullptr), size_t{0}),
              ERROR_SUCCESS);
    ASSERT_EQ(TraceMessage(logger, TRACE_MESSAGE_GUID, &messageGuid, 11,
                           static_cast<const void*>(nullptr), size_t{0}),
              ERROR_SUCCESS);

    const std::vector<standin::TraceRecord> records = standin::takeTraceRecords();
    ASSERT_EQ(records.size(), 2u);
    const standin::TraceRecord& first = records[0];
    EXPECT_GE(first.sequence, 1u);
    EXPECT_EQ(first.logger, logger);
    EXPECT_EQ(first.flags, driverMessageFlags);
    EXPECT_EQ(first.messageGuid, messageGuid);
    EXPECT_EQ(first.messageNumber, 10);
    ASSERT_EQ(first.arguments.size(), 3u);
    EXPECT_EQ(first.arguments[0], bytesOf(&number, sizeof(number)));
    EXPECT_EQ(first.arguments[1], bytesOf(text, sizeof(text)));
    EXPECT_TRUE(first.arguments[2].empty());

    EXPECT_EQ(records[1].sequence, first.sequence + 1);
    EXPECT_EQ(records[1].messageNumber, 11);
    EXPECT_TRUE(records[1].arguments.empty());
    EXPECT_TRUE(standin::takeTraceRecords().empty()) << "taking did not empty the sink";
}

TEST_F(TraceSessions, MessageRejectsBadArguments) {
    RecordingProvider provider(controlGuid);
    ASSERT_EQ(standin::enableTraceProvider(controlGuid, TRACE_LEVEL_VERBOSE, 1), ERROR_SUCCESS);
    const std::vector<BYTE> oversized(65536);
    const struct {
        const char* legend;
        TRACEHANDLE logger;
        ULONG flags;
        const GUID* guid;
        size_t argumentLength;
        ULONG expected;
    } cases[] = {
        {"no session", 0, TRACE_MESSAGE_GUID, &messageGuid, 4, ERROR_INVALID_HANDLE},
        {"a session never given", invalidTraceHandle, TRACE_MESSAGE_GUID, &messageGuid, 4,
         ERROR_INVALID_HANDLE},
        {"a flag outside TRACE_MESSAGE_*", provider.logger(), TRACE_MESSAGE_GUID | 0x40,
         &messageGuid, 4, ERROR_INVALID_PARAMETER},
        {"GUID and component identifier together", provider.logger(),
         TRACE_MESSAGE_GUID | TRACE_MESSAGE_COMPONENTID, &messageGuid, 4,
         ERROR_INVALID_PARAMETER},
        {"no message GUID", provider.logger(), TRACE_MESSAGE_GUID, nullptr, 4,
         ERROR_INVALID_PARAMETER},
        {"arguments beyond a session buffer", provider.logger(), TRACE_MESSAGE_GUID,
         &messageGuid, oversized.size(), errorMoreData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(TraceMessage(c.logger, c.flags, c.guid, 10,
                               static_cast<const void*>(oversized.data()), c.argumentLength,
                               static_cast<const void*>(nullptr), size_t{0}),
                  c.expected);
    }
    EXPECT_TRUE(standin::takeTraceRecords().empty()) << "a rejected message was recorded";
}

TEST_F(TraceSessions, DisablingRetiresTheSession) {
    RecordingProvider provider(controlGuid);
    ASSERT_EQ(standin::enableTraceProvider(controlGuid, TRACE_LEVEL_VERBOSE, 1), ERROR_SUCCESS);
    const TRACEHANDLE retired = provider.logger();
    ASSERT_EQ(standin::disableTraceProvider(controlGuid), ERROR_SUCCESS);

    ASSERT_EQ(provider.calls.size(), 2u);
    EXPECT_EQ(provider.calls[1].code, WMI_DISABLE_EVENTS);
    EXPECT_FALSE(provider.calls[1].hadBuffer);
    EXPECT_EQ(TraceMessage(retired, TRACE_MESSAGE_GUID, &messageGuid, 10,
                           static_cast<const void*>(nullptr), size_t{0}),
              ERROR_INVALID_HANDLE);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetTraceEnableLevel(retired), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetTraceEnableFlags(retired), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    ASSERT_EQ(standin::enableTraceProvider(controlGuid, TRACE_LEVEL_VERBOSE, 1), ERROR_SUCCESS);
    EXPECT_NE(provider.logger(), retired) << "a retired handle came back to life";
    EXPECT_TRUE(standin::takeTraceRecords().empty());
}

TEST_F(TraceSessions, UnregisteringRetiresTheSession) {
    TRACEHANDLE logger = 0;
    {
        RecordingProvider provider(controlGuid);
        ASSERT_EQ(standin::enableTraceProvider(controlGuid, TRACE_LEVEL_VERBOSE, 1),
                  ERROR_SUCCESS);
        logger = provider.logger();
    }
    EXPECT_EQ(TraceMessage(logger, TRACE_MESSAGE_GUID, &messageGuid, 10,
                           static_cast<const void*>(nullptr), size_t{0}),
              ERROR_INVALID_HANDLE);
}

TEST_F(TraceSessions, ListenerSeesEachRecordOnTheWritingThread) {
    RecordingProvider provider(controlGuid);
    ASSERT_EQ(standin::enableTraceProvider(controlGuid, TRACE_LEVEL_VERBOSE, 1), ERROR_SUCCESS);
    std::vector<standin::TraceRecord> heard;
    std::thread::id listenerThread;
    standin::setTraceListener([&](const standin::TraceRecord& record) {
        heard.push_back(record);
        listenerThread = std::this_thread::get_id();
    });
    const LONG value = 7;
    ASSERT_EQ(TraceMessage(provider.logger(), TRACE_MESSAGE_GUID, &messageGuid, 12,
                           static_cast<const void*>(&value), sizeof(value),
                           static_cast<const void*>(nullptr), size_t{0}),
              ERROR_SUCCESS);
    standin::setTraceListener({});
    ASSERT_EQ(TraceMessage(provider.logger(), TRACE_MESSAGE_GUID, &messageGuid, 13,
                           static_cast<const void*>(nullptr), size_t{0}),
              ERROR_SUCCESS);

    ASSERT_EQ(heard.size(), 1u) << "the listener was not called exactly while set";
    EXPECT_EQ(listenerThread, std::this_thread::get_id());
    const std::vector<standin::TraceRecord> records = standin::takeTraceRecords();
    ASSERT_EQ(records.size(), 2u) << "listening took messages out of the sink";
    EXPECT_EQ(heard[0].sequence, records[0].sequence);
    EXPECT_EQ(heard[0].arguments, records[0].arguments);
}

TEST_F(TraceSessions, AListenerThatKeepsNoRecordsHasThemAlone) {
    RecordingProvider provider(controlGuid);
    ASSERT_EQ(standin::enableTraceProvider(controlGuid, TRACE_LEVEL_VERBOSE, 1), ERROR_SUCCESS);
    standin::takeTraceRecords();
    std::vector<USHORT> heard;
    standin::setTraceListener(
        [&](const standin::TraceRecord& record) { heard.push_back(record.messageNumber); },
        false);
    ASSERT_EQ(TraceMessage(provider.logger(), TRACE_MESSAGE_GUID, &messageGuid, 12,
                           static_cast<const void*>(nullptr), size_t{0}),
              ERROR_SUCCESS);
    EXPECT_TRUE(standin::takeTraceRecords().empty()) << "the sink kept a record";
    // Without a listener the sink keeps them again.
    standin::setTraceListener({}, false);
    ASSERT_EQ(TraceMessage(provider.logger(), TRACE_MESSAGE_GUID, &messageGuid, 13,
                           static_cast<const void*>(nullptr), size_t{0}),
              ERROR_SUCCESS);
    const std::vector<standin::TraceRecord> records = standin::takeTraceRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].messageNumber, 13);
    EXPECT_EQ(heard, (std::vector<USHORT>{12}));
}

}  // namespace
