#include "PositionLibraryFixture.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace torven::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* settingNames[] = {
    "TORVEN_POSITION_SOURCE",
    "TORVEN_POSITION_CHUNKING",
    "TORVEN_POSITION_CHUNK_MAX",
    "TORVEN_POSITION_PACE",
    "TORVEN_POSITION_RECONNECT",
    "TORVEN_POSITION_EMULATE_MODEM",
};

template <typename Function>
Function entry(void* module, const char* name) {
    void* address = ::dlsym(module, name);
    if (!address) {
        std::fprintf(stderr, "%s is not exported by %s\n", name, TORVEN_LOCATION_HELPER_PATH);
        std::abort();
    }
    return reinterpret_cast<Function>(address);
}

PositionLibrary load() {
    void* module = ::dlopen(TORVEN_LOCATION_HELPER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: %s\n", TORVEN_LOCATION_HELPER_PATH, ::dlerror());
        std::abort();
    }
    PositionLibrary library;
    library.start = entry<LocationHelperStartFn>(module, "LocationHelperStart");
    library.stop = entry<LocationHelperStopFn>(module, "LocationHelperStop");
    library.setHandOverHook =
        entry<LocationHelperSetHandOverHookFn>(module, "LocationHelperSetHandOverHook");
    library.setDeliveryHook =
        entry<LocationHelperSetDeliveryHookFn>(module, "LocationHelperSetDeliveryHook");
    library.setEndHook = entry<LocationHelperSetEndHookFn>(module, "LocationHelperSetEndHook");
    library.setCancelDescriptor = entry<LocationHelperSetCancelDescriptorFn>(
        module, "LocationHelperSetCancelDescriptor");
    return library;
}

}  // namespace

const PositionLibrary& positionLibrary() {
    static const PositionLibrary library = load();
    return library;
}

DeliveryLog& DeliveryLog::instance() {
    static DeliveryLog log;
    return log;
}

void DeliveryLog::record(const char* text) {
    DeliveryLog& log = instance();
    {
        std::lock_guard<std::mutex> hold(log.lock_);
        log.deliveries_.push_back({text, std::chrono::steady_clock::now()});
        log.bytes_ += log.deliveries_.back().text.size();
    }
    log.changed_.notify_all();
}

void DeliveryLog::clear() {
    std::lock_guard<std::mutex> hold(lock_);
    deliveries_.clear();
    bytes_ = 0;
}

std::vector<Delivery> DeliveryLog::deliveries() {
    std::lock_guard<std::mutex> hold(lock_);
    return deliveries_;
}

std::vector<std::string> DeliveryLog::texts() {
    std::vector<std::string> texts;
    for (Delivery& delivery : deliveries()) {
        texts.push_back(std::move(delivery.text));
    }
    return texts;
}

std::string DeliveryLog::joined() {
    std::string all;
    for (const Delivery& delivery : deliveries()) {
        all += delivery.text;
    }
    return all;
}

bool DeliveryLog::waitForCount(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return deliveries_.size() >= count; });
}

bool DeliveryLog::waitForBytes(size_t bytes, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return bytes_ >= bytes; });
}

void PositionLibraryTest::SetUp() {
    for (const char* name : settingNames) {
        setSetting(name, std::nullopt);
    }
    std::string pattern = (fs::temp_directory_path() / "position-library-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    log.clear();
}

void PositionLibraryTest::TearDown() {
    // A test that failed half-way must not leave the library delivering into the next.
    library.stop();
    library.setDeliveryHook(nullptr, nullptr);
    library.setHandOverHook(nullptr, nullptr);
    library.setEndHook(nullptr, nullptr);
    library.setCancelDescriptor(-1);
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

void PositionLibraryTest::setSetting(const char* name, const std::optional<std::string>& value) {
    if (saved_.count(name) == 0) {
        const char* before = std::getenv(name);
        saved_[name] = before ? std::optional<std::string>(before) : std::nullopt;
    }
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

fs::path PositionLibraryTest::writeCapture(const std::string& name, const std::string& content) {
    const fs::path path = folder / name;
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
}

BYTE PositionLibraryTest::start(SentenceCallback callback) {
    return library.start(L"\\\\?\\usb#vid_0000&pid_0000#modem", callback,
                         L"\\\\?\\usb#vid_0000&pid_0000#modem");
}

}  // namespace torven::testing
