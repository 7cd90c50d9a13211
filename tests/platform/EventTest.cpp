// Events, waits and handles, on one thread: every wait here either passes at once or
// times out.
#include "KernelTestSupport.h"

#include <platform/Kernel.h>
#include <standin/Faults.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

namespace {

using kerneltest::Handle;
using kerneltest::HandleChecked;
using kerneltest::newEvent;
using kerneltest::passes;

class Events : public HandleChecked {};

// Script steps: s SetEvent, r ResetEvent, + a wait passes, - a wait times out.
TEST_F(Events, ResetAsTheirKindSays) {
    const struct {
        const char* legend;
        bool manualReset;
        bool initiallySet;
        const char* script;
    } cases[] = {
        {"auto, created set: one wait takes it", false, true, "+-"},
        {"auto, created clear", false, false, "-"},
        {"auto, set three times: still one wait", false, false, "sss+-"},
        {"auto, set again after a wait took it", false, false, "s+s+-"},
        {"auto, reset before anyone waited", false, false, "sr-"},
        {"manual, created set: every wait passes", true, true, "+++"},
        {"manual, set stays set until reset", true, false, "s++r-"},
        {"manual, reset when clear is harmless", true, false, "r-s+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const Handle event = newEvent(c.manualReset, c.initiallySet);
        for (const char* step = c.script; *step != '\0'; ++step) {
            SCOPED_TRACE(testing::Message() << "step " << (step - c.script) << " '" << *step << "'");
            switch (*step) {
            case 's':
                EXPECT_TRUE(SetEvent(event.get()));
                break;
            case 'r':
                EXPECT_TRUE(ResetEvent(event.get()));
                break;
            case '+':
                EXPECT_TRUE(passes(event.get()));
                break;
            case '-':
                EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
                break;
            }
        }
    }
}

TEST_F(Events, NamedEventsAreRefused) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"TorvenLocation"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(Events, EachOpenHandleIsCountedUntilClosed) {
    const long before = standin::outstanding().handles;
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(standin::outstanding().handles, before + 2);
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_FALSE(CloseHandle(first)) << "closed twice";
    EXPECT_EQ(standin::outstanding().handles, before + 1);
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(standin::outstanding().handles, before);
}

TEST_F(Events, CreationFailsOnTheArmedCallOnly) {
    standin::failEventCreation(2);
    const Handle first = newEvent(false, false);
    SetLastError(ERROR_SUCCESS);
    const long before = standin::outstanding().handles;
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(standin::outstanding().handles, before) << "a failed creation opened a handle";
    const Handle third = newEvent(false, false);

    standin::failEventCreation(1);
    standin::clearFaults();
    const Handle afterClearing = newEvent(false, false);
}

// Events of one wait array: which are manual-reset and which are set beforehand.
struct ArrayCase {
    const char* legend;
    std::vector<bool> manualReset;
    std::vector<bool> set;
    std::vector<DWORD> results;     // of successive zero-time waits on the array
    std::vector<bool> stillSet;     // each event's state after those waits
};

std::vector<Handle> makeArray(const ArrayCase& c) {
    std::vector<Handle> events;
    for (size_t i = 0; i < c.manualReset.size(); ++i) {
        events.push_back(newEvent(c.manualReset[i], c.set[i]));
    }
    return events;
}

std::vector<HANDLE> handlesOf(const std::vector<Handle>& events) {
    std::vector<HANDLE> handles;
    for (const Handle& event : events) {
        handles.push_back(event.get());
    }
    return handles;
}

void expectStates(const std::vector<Handle>& events, const std::vector<bool>& stillSet) {
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(passes(events[i].get()), stillSet[i]) << "event " << i;
    }
}

constexpr DWORD object(DWORD index) { return WAIT_OBJECT_0 + index; }

class Waits : public HandleChecked {};

TEST_F(Waits, ForAnyAnswerTheLowestSignalledIndexAndTakeOnlyThatEvent) {
    const ArrayCase cases[] = {
        {"two set: the lower first, then the other",
         {false, false, false}, {true, false, true}, {object(0), object(2), WAIT_TIMEOUT},
         {false, false, false}},
        {"one set",
         {false, false, false}, {false, true, false}, {object(1), WAIT_TIMEOUT},
         {false, false, false}},
        {"a manual-reset event below wins every time and the one above is left",
         {true, false}, {true, true}, {object(0), object(0), object(0)}, {true, true}},
        {"an auto-reset event below goes first, then the manual one stays",
         {false, true}, {true, true}, {object(0), object(1), object(1)}, {false, true}},
        {"none set", {false, true}, {false, false}, {WAIT_TIMEOUT}, {false, false}},
    };
    for (const ArrayCase& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::vector<Handle> events = makeArray(c);
        const std::vector<HANDLE> handles = handlesOf(events);
        for (size_t i = 0; i < c.results.size(); ++i) {
            EXPECT_EQ(WaitForMultipleObjectsEx(static_cast<DWORD>(handles.size()), handles.data(),
                                               FALSE, 0, TRUE),
                      c.results[i])
                << "wait " << i;
        }
        expectStates(events, c.stillSet);
    }
}

TEST_F(Waits, ForAllTakeEveryEventAtOnceOrNone) {
    const ArrayCase cases[] = {
        {"all set: all taken", {false, false, false}, {true, true, true}, {object(0)},
         {false, false, false}},
        {"one missing: nothing taken", {false, false, false}, {true, false, true},
         {WAIT_TIMEOUT}, {true, false, true}},
        {"manual ones stay set", {true, false}, {true, true}, {object(0)}, {true, false}},
        {"all manual: passes again", {true, true}, {true, true}, {object(0), object(0)},
         {true, true}},
    };
    for (const ArrayCase& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::vector<Handle> events = makeArray(c);
        const std::vector<HANDLE> handles = handlesOf(events);
        for (size_t i = 0; i < c.results.size(); ++i) {
            EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                             TRUE, 0),
                      c.results[i])
                << "wait " << i;
        }
        expectStates(events, c.stillSet);
    }
}

TEST_F(Waits, TimeOutNoEarlierThanAsked) {
    constexpr DWORD timeoutMs = 20;
    const Handle clear = newEvent(false, false);
    const Handle set = newEvent(false, true);
    const HANDLE one[] = {clear.get()};
    const HANDLE partly[] = {set.get(), clear.get()};
    const struct {
        const char* legend;
        std::function<DWORD()> wait;
    } cases[] = {
        {"single object", [&] { return WaitForSingleObject(clear.get(), timeoutMs); }},
        {"any of one", [&] { return WaitForMultipleObjectsEx(1, one, FALSE, timeoutMs, FALSE); }},
        {"all of two, one of them set",
         [&] { return WaitForMultipleObjectsEx(2, partly, TRUE, timeoutMs, FALSE); }},
        {"Sleep", [] {
             Sleep(timeoutMs);
             return WAIT_TIMEOUT;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.wait(), WAIT_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeoutMs));
    }
    EXPECT_TRUE(passes(set.get())) << "the timed-out wait for all took the set event";
}

TEST_F(Waits, RefuseMalformedArraysAndTakeNothing) {
    const Handle set = newEvent(false, true);
    const HANDLE twice[] = {set.get(), set.get()};
    const HANDLE once[] = {set.get()};
    const struct {
        const char* legend;
        DWORD count;
        const HANDLE* handles;
        BOOL waitAll;
    } cases[] = {
        {"no objects", 0, once, FALSE},
        {"more than MAXIMUM_WAIT_OBJECTS", MAXIMUM_WAIT_OBJECTS + 1, once, FALSE},
        {"no array", 1, nullptr, FALSE},
        {"one object twice in a wait for all", 2, twice, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForMultipleObjectsEx(c.count, c.handles, c.waitAll, 0, FALSE), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(passes(set.get())) << "a refused wait took the event";
}

TEST_F(Waits, TakeUpToMaximumWaitObjects) {
    std::vector<Handle> events;
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) {
        events.push_back(newEvent(false, false));
    }
    const std::vector<HANDLE> handles = handlesOf(events);
    ASSERT_TRUE(SetEvent(handles.back()));
    EXPECT_EQ(WaitForMultipleObjectsEx(MAXIMUM_WAIT_OBJECTS, handles.data(), FALSE, 0, FALSE),
              object(MAXIMUM_WAIT_OBJECTS - 1));
}

class InvalidHandles : public HandleChecked {};

TEST_F(InvalidHandles, FailEveryCallAndAreNeverFollowed) {
    const Handle open = newEvent(false, false);
    HANDLE closed = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    const Handle signalled = newEvent(false, true);

    const struct {
        const char* legend;
        HANDLE handle;
    } cases[] = {
        {"null", nullptr},
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
        {"a value never handed out", reinterpret_cast<HANDLE>(UINT_PTR{0x12345678})},
        {"beside an open handle", reinterpret_cast<HANDLE>(reinterpret_cast<UINT_PTR>(open.get()) + 1)},
        {"an event already closed", closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const auto expectInvalid = [](const char* call) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << call;
            SetLastError(ERROR_SUCCESS);
        };
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SetEvent(c.handle));
        expectInvalid("SetEvent");
        EXPECT_FALSE(ResetEvent(c.handle));
        expectInvalid("ResetEvent");
        EXPECT_EQ(WaitForSingleObject(c.handle, 0), WAIT_FAILED);
        expectInvalid("WaitForSingleObject");
        DWORD exitCode = 0;
        EXPECT_FALSE(GetExitCodeThread(c.handle, &exitCode));
        expectInvalid("GetExitCodeThread");
        const HANDLE withASignalledOne[] = {signalled.get(), c.handle};
        EXPECT_EQ(WaitForMultipleObjectsEx(2, withASignalledOne, FALSE, 0, FALSE), WAIT_FAILED);
        expectInvalid("WaitForMultipleObjectsEx");
        EXPECT_FALSE(CloseHandle(c.handle));
        expectInvalid("CloseHandle");
    }
    EXPECT_TRUE(passes(signalled.get())) << "a failed wait took the event beside the bad handle";
}

TEST_F(InvalidHandles, AnEventIsNotAThread) {
    const Handle event = newEvent(false, false);
    DWORD exitCode = 0;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(GetExitCodeThread(event.get(), &exitCode));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
