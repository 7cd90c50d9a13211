// Shared by the framework host's tests: a leak-checked test with a folder of its own
// for property stores, and the fake driver module (fakedriver/) to start a host with.
#pragma once

#include "ComTestSupport.h"
#include "fakedriver/FakeDriverLog.h"

#include <platform/Umdf.h>
#include <standin/FrameworkHost.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace frameworktest {

const std::string fakeDriverPath = TORVEN_FAKE_DRIVER;

inline std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// A modem's device instance identifier, "\" and "&" included.
const std::wstring instanceId = L"USB\\VID_1234&PID_5678&MI_02\\6&1A2B3C&0&0002";
const std::string instanceIdText = "USB\\VID_1234&PID_5678&MI_02\\6&1A2B3C&0&0002";

// Whether the system still has the fake driver mapped, whatever the loader's own
// count says.
inline bool driverIsMapped() {
    void* handle = dlopen(fakeDriverPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

// Waits until the fake driver has recorded entry, taking the log up to it; false when
// it has not after far longer than it takes.
inline bool awaitLogEntry(const std::string& entry) {
    for (int i = 0; i < 10000; ++i) {
        for (const std::string& taken : fakedriver::takeLog()) {
            if (taken == entry) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Each test gives back every object, leaves the fake driver unloaded and its folder
// removed.
class FrameworkTest : public comtest::InApartment {
protected:
    void SetUp() override {
        comtest::InApartment::SetUp();
        fakedriver::reset();
        char pattern[] = "/tmp/torven-framework-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        EXPECT_FALSE(driverIsMapped()) << "the fake driver is still loaded";
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        fakedriver::reset();
        comtest::InApartment::TearDown();
    }

    // The folder the host keeps its stores in: one below the test's own, so that a
    // test can see whether anything was written beside it.
    std::string storeFolder() const { return folder + "/stores"; }

    standin::FrameworkHostOptions options() const {
        standin::FrameworkHostOptions made;
        made.instanceId = instanceId;
        made.propertyStoreFolder = wide(storeFolder());
        made.queueThreads = 4;
        return made;
    }

    std::unique_ptr<standin::FrameworkHost> startHost(const standin::FrameworkHostOptions& with) {
        std::unique_ptr<standin::FrameworkHost> host;
        EXPECT_EQ(standin::FrameworkHost::start(wide(fakeDriverPath), fakedriver::driverClass,
                                                with, host),
                  S_OK);
        return host;
    }
    std::unique_ptr<standin::FrameworkHost> startHost() { return startHost(options()); }

    // The framework device, as the driver sees it, reached through a client's file.
    static torven::ComPtr<IWDFDevice> deviceOf(IWDFFile* file) {
        torven::ComPtr<IWDFDevice> device;
        file->GetDevice(device.put());
        return device;
    }

    std::string folder;
};

}  // namespace frameworktest
