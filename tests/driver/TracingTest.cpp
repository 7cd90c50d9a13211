#include "driver/Tracing.h"

#include <standin/TraceControl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace torven {
namespace {

using standin::TraceRecord;

class Tracing : public ::testing::Test {
protected:
    void SetUp() override {
        registerTracing();
        standin::takeTraceRecords();
    }
    void TearDown() override {
        standin::disableTraceProvider(traceControlGuid);
        unregisterTracing();
        standin::failTraceRegistrations(0, ERROR_SUCCESS);
        standin::takeTraceRecords();
    }

    static void enable(UCHAR level, ULONG flags) {
        ASSERT_EQ(standin::enableTraceProvider(traceControlGuid, level, flags),
                  static_cast<ULONG>(ERROR_SUCCESS));
    }

    // One error and one information message; returns the numbers that came out.
    static std::vector<USHORT> emitOneOfEach() {
        TRACE_ERROR(TraceUnit::Sensor, 10);
        TRACE_INFO(TraceUnit::Sensor, 11);
        std::vector<USHORT> numbers;
        for (const TraceRecord& record : standin::takeTraceRecords()) {
            numbers.push_back(record.messageNumber);
        }
        return numbers;
    }
};

TEST_F(Tracing, LevelAndFlagsDecideWhatIsWritten) {
    const std::vector<USHORT> both{10, 11};
    const std::vector<USHORT> errorsOnly{10};
    const std::vector<USHORT> none{};
    const struct {
        const char* legend;
        UCHAR level;
        ULONG flags;
        std::vector<USHORT> written;
    } cases[] = {
        {"information level", TRACE_LEVEL_INFORMATION, traceFlagDriver, both},
        {"verbose level", TRACE_LEVEL_VERBOSE, traceFlagDriver, both},
        {"warning level writes errors only", TRACE_LEVEL_WARNING, traceFlagDriver, errorsOnly},
        {"error level", TRACE_LEVEL_ERROR, traceFlagDriver, errorsOnly},
        {"critical level writes nothing", TRACE_LEVEL_CRITICAL, traceFlagDriver, none},
        {"level 0", 0, traceFlagDriver, none},
        {"without the driver's flag", TRACE_LEVEL_INFORMATION, ~traceFlagDriver, none},
        {"no flags", TRACE_LEVEL_VERBOSE, 0, none},
        {"every flag", TRACE_LEVEL_INFORMATION, 0xFFFFFFFF, both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        enable(c.level, c.flags);
        EXPECT_EQ(emitOneOfEach(), c.written);
    }
}

TEST_F(Tracing, DisablingSilencesEveryMessage) {
    enable(TRACE_LEVEL_VERBOSE, traceFlagDriver);
    standin::disableTraceProvider(traceControlGuid);
    EXPECT_FALSE(traceEnabled(TRACE_LEVEL_ERROR));
    EXPECT_TRUE(emitOneOfEach().empty());
}

TEST_F(Tracing, NothingIsWrittenWhileUnregistered) {
    unregisterTracing();
    EXPECT_EQ(traceControl.load(), &traceControl);
    EXPECT_EQ(standin::enableTraceProvider(traceControlGuid, TRACE_LEVEL_VERBOSE, 0xFFFFFFFF),
              static_cast<ULONG>(ERROR_NOT_FOUND));
    EXPECT_TRUE(emitOneOfEach().empty());
}

TEST_F(Tracing, AFailedRegistrationLeavesTracingOff) {
    unregisterTracing();
    standin::failTraceRegistrations(1, ERROR_OUTOFMEMORY);
    registerTracing();
    EXPECT_EQ(standin::enableTraceProvider(traceControlGuid, TRACE_LEVEL_VERBOSE, 0xFFFFFFFF),
              static_cast<ULONG>(ERROR_NOT_FOUND));
    EXPECT_FALSE(traceEnabled(TRACE_LEVEL_ERROR));
    EXPECT_TRUE(emitOneOfEach().empty());
    unregisterTracing();  // with no handle, only the pointer goes back
    EXPECT_EQ(traceControl.load(), &traceControl);
}

TEST_F(Tracing, ArgumentsAreNotPreparedWhenDisabled) {
    int prepared = 0;
    const auto argument = [&prepared] {
        ++prepared;
        return LONG{7};
    };
    TRACE_ERROR(TraceUnit::Device, 10, argument());
    EXPECT_EQ(prepared, 0);

    enable(TRACE_LEVEL_ERROR, traceFlagDriver);
    TRACE_INFO(TraceUnit::Device, 11, argument());
    EXPECT_EQ(prepared, 0) << "information is below the enabled level";
    TRACE_ERROR(TraceUnit::Device, 12, argument());
    EXPECT_EQ(prepared, 1);
}

std::vector<BYTE> bytesOf(const void* data, std::size_t size) {
    const auto* begin = static_cast<const BYTE*>(data);
    return {begin, begin + size};
}

std::vector<BYTE> wideBytes(const std::wstring& text) {
    return bytesOf(text.c_str(), (text.size() + 1) * sizeof(WCHAR));
}

TEST_F(Tracing, TheFourArgumentForms) {
    enable(TRACE_LEVEL_INFORMATION, traceFlagDriver);
    const LONG first = static_cast<LONG>(0x80070057);
    const LONG second = 42;
    const WCHAR* nullText = nullptr;
    const std::wstring held = L"TorvenLocation, and more";

    TRACE_INFO(TraceUnit::Driver, 10);
    TRACE_INFO(TraceUnit::Device, 11, first);
    TRACE_INFO(TraceUnit::Queue, 12, first, second);
    TRACE_INFO(TraceUnit::Sensor, 13, L"COM5");
    TRACE_INFO(TraceUnit::SentenceParsing, 14, nullText);
    TRACE_INFO(TraceUnit::PositionLibrary, 15, L"");
    TRACE_INFO(TraceUnit::Sensor, 16, std::wstring_view(held).substr(0, 14));

    const std::vector<std::vector<BYTE>> expected[] = {
        {},
        {bytesOf(&first, 4)},
        {bytesOf(&first, 4), bytesOf(&second, 4)},
        {wideBytes(L"COM5")},
        {wideBytes(L"NULL")},
        {wideBytes(L"<NULL>")},
        {wideBytes(L"TorvenLocation")},
    };
    const TraceUnit units[] = {TraceUnit::Driver, TraceUnit::Device, TraceUnit::Queue,
                               TraceUnit::Sensor, TraceUnit::SentenceParsing,
                               TraceUnit::PositionLibrary, TraceUnit::Sensor};
    const std::vector<TraceRecord> records = standin::takeTraceRecords();
    ASSERT_EQ(records.size(), std::size(expected));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(10 + i));
        EXPECT_EQ(records[i].messageNumber, 10 + i);
        EXPECT_EQ(records[i].flags, traceMessageFlags);
        EXPECT_TRUE(records[i].messageGuid == traceMessageGuid(units[i]));
        EXPECT_EQ(records[i].arguments, expected[i]);
    }
}

TEST_F(Tracing, EachUnitHasItsOwnMessageGuid) {
    const TraceUnit units[] = {TraceUnit::Driver, TraceUnit::Device, TraceUnit::Queue,
                               TraceUnit::Sensor, TraceUnit::SentenceParsing,
                               TraceUnit::PositionLibrary};
    for (TraceUnit a : units) {
        EXPECT_FALSE(traceMessageGuid(a) == traceControlGuid);
        for (TraceUnit b : units) {
            EXPECT_EQ(traceMessageGuid(a) == traceMessageGuid(b), a == b);
        }
    }
}

TEST_F(Tracing, TheControlCallbackRefusesOtherRequests) {
    enable(TRACE_LEVEL_INFORMATION, traceFlagDriver);
    const void* control = traceControl.load();
    ASSERT_NE(control, &traceControl);
    auto* block = const_cast<TraceControlBlock*>(static_cast<const TraceControlBlock*>(control));

    ULONG size = 99;
    EXPECT_EQ(traceControlCallback(WMI_GET_ALL_DATA, block, &size, nullptr),
              static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(block->level.load(), TRACE_LEVEL_INFORMATION) << "a refused request changes nothing";
    EXPECT_EQ(block->flags.load(), traceFlagDriver);

    size = 99;
    EXPECT_EQ(traceControlCallback(WMI_DISABLE_EVENTS, block, &size, nullptr),
              static_cast<ULONG>(ERROR_SUCCESS));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(block->logger.load(), 0u);
    EXPECT_EQ(block->level.load(), 0);
    EXPECT_EQ(block->flags.load(), 0u);
    EXPECT_EQ(block->flagCount, 1);
    EXPECT_TRUE(block->controlGuid == &traceControlGuid);
}

// Messages written on several threads while a controller keeps switching the
// provider on and off: every message that comes out is whole.
TEST_F(Tracing, WritersRaceTheController) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&stop, w] {
            for (int i = 0; i < 20000 && !stop.load(); ++i) {
                TRACE_INFO(TraceUnit::Sensor, 10, LONG{w}, LONG{i});
                TRACE_ERROR(TraceUnit::Sensor, 11, L"text");
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        standin::enableTraceProvider(traceControlGuid, TRACE_LEVEL_INFORMATION, traceFlagDriver);
        std::this_thread::yield();
        standin::disableTraceProvider(traceControlGuid);
    }
    stop = true;
    for (std::thread& writer : writers) {
        writer.join();
    }
    for (const TraceRecord& record : standin::takeTraceRecords()) {
        if (record.messageNumber == 10) {
            ASSERT_EQ(record.arguments.size(), 2u);
            EXPECT_EQ(record.arguments[0].size(), 4u);
        } else {
            ASSERT_EQ(record.messageNumber, 11);
            EXPECT_EQ(record.arguments, std::vector<std::vector<BYTE>>{wideBytes(L"text")});
        }
    }
}

}  // namespace
}  // namespace torven
