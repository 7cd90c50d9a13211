// Shared ground for the position library's tests: the library loaded once from its
// build path, its settings set per test, and a sentence callback that records what
// arrives.
#pragma once

#include "positionlib/LocationHelper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace torven::testing {

using namespace std::chrono_literals;

struct PositionLibrary {
    LocationHelperStartFn start = nullptr;
    LocationHelperStopFn stop = nullptr;
    LocationHelperSetDeliveryHookFn setDeliveryHook = nullptr;
    LocationHelperSetHandOverHookFn setHandOverHook = nullptr;
    LocationHelperSetEndHookFn setEndHook = nullptr;
    LocationHelperSetCancelDescriptorFn setCancelDescriptor = nullptr;
};

// Loaded on first use and kept for the life of the process.
const PositionLibrary& positionLibrary();

struct Delivery {
    std::string text;
    std::chrono::steady_clock::time_point arrival;
};

// What the recording callback has received since the last clear.
class DeliveryLog {
public:
    static DeliveryLog& instance();
    static void record(const char* text);

    void clear();
    std::vector<Delivery> deliveries();
    std::vector<std::string> texts();
    std::string joined();
    // Until the deliveries hold at least count entries, or bytes characters.
    bool waitForCount(size_t count, std::chrono::milliseconds timeout = 2s);
    bool waitForBytes(size_t bytes, std::chrono::milliseconds timeout = 2s);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
    size_t bytes_ = 0;
};

class PositionLibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // nullopt unsets the variable. Every variable the library reads is restored
    // after the test.
    void setSetting(const char* name, const std::optional<std::string>& value);
    void setSource(const std::string& source) { setSetting("TORVEN_POSITION_SOURCE", source); }
    void setChunking(const std::string& chunking) {
        setSetting("TORVEN_POSITION_CHUNKING", chunking);
    }

    std::filesystem::path writeCapture(const std::string& name, const std::string& content);

    // Starts with the recording callback.
    BYTE start(SentenceCallback callback = &DeliveryLog::record);

    const PositionLibrary& library = positionLibrary();
    DeliveryLog& log = DeliveryLog::instance();
    std::filesystem::path folder;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace torven::testing
