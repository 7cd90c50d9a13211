// Helpers shared by the event, thread and idle tests.
#pragma once

#include <platform/Kernel.h>
#include <standin/Faults.h>

#include <gtest/gtest.h>

namespace kerneltest {

// A bound for waits that must end: far longer than any of them takes, so that only a
// fault reaches it, and it fails the test instead of hanging it.
constexpr DWORD mustEndMs = 10000;

// Every test of this fixture closes each handle it opened, and leaves no failure armed.
class HandleChecked : public testing::Test {
protected:
    void SetUp() override {
        standin::clearFaults();
        baseline_ = standin::outstanding().handles;
    }
    void TearDown() override {
        standin::clearFaults();
        EXPECT_EQ(standin::outstanding().handles, baseline_) << "a handle was left open";
    }

private:
    long baseline_ = 0;
};

// Closes its handle at the end of the scope.
class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) noexcept : handle_(handle) {}
    ~Handle() {
        if (handle_ != nullptr) {
            EXPECT_TRUE(CloseHandle(handle_));
        }
    }
    Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            Handle gone(handle_);
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }

    HANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

private:
    HANDLE handle_;
};

inline Handle newEvent(bool manualReset, bool initiallySet) {
    HANDLE event = CreateEventW(nullptr, manualReset ? TRUE : FALSE,
                                initiallySet ? TRUE : FALSE, nullptr);
    EXPECT_NE(event, nullptr) << "error " << GetLastError();
    return Handle(event);
}

// Whether a wait that does not block passes; like any wait, it takes an auto-reset
// event it passes.
inline bool passes(HANDLE object) { return WaitForSingleObject(object, 0) == WAIT_OBJECT_0; }

}  // namespace kerneltest
