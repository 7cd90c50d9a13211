/*
 * Checks that the last-error code belongs to the thread that set it: a second thread starts at
 * ERROR_SUCCESS, and the code it sets leaves the first thread's untouched.
 */
#include <platform/Kernel.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(LastError, IsKeptPerThread) {
    SetLastError(ERROR_NOT_FOUND);
    DWORD seenByOther = 0xFFFF;
    DWORD setByOther = 0;
    std::thread other([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_INVALID_HANDLE);
        setByOther = GetLastError();
    });
    // The join makes the worker's writes visible to the checks below.
    other.join();
    EXPECT_EQ(seenByOther, ERROR_SUCCESS) << "a new thread starts with no error";
    EXPECT_EQ(setByOther, ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND) << "another thread's error leaked in";
}

}  // namespace
