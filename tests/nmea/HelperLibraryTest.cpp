// The position library binding: the path it builds from the system folder, loading
// from a temporary system folder, and starting and stopping the stand-in library.
#include "nmea/HelperLibrary.h"

#include "AllocationFaults.h"
#include "NmeaText.h"
#include "driver/Tracing.h"
#include "positionlib/LocationHelper.h"

#include <platform/Loader.h>
#include <platform/Shell.h>
#include <standin/Faults.h>
#include <standin/TraceControl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <stdlib.h>

namespace torven {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::nmeaSentence;

static_assert(std::is_same_v<torven::SentenceCallback, ::SentenceCallback>);
static_assert(std::is_same_v<torven::LocationHelperStartFn, ::LocationHelperStartFn>);
static_assert(std::is_same_v<torven::LocationHelperStopFn, ::LocationHelperStopFn>);

constexpr char systemFolderVariable[] = "TORVEN_SYSTEM_FOLDER";
constexpr char sourceVariable[] = "TORVEN_POSITION_SOURCE";
constexpr const char* variablesTouched[] = {
    systemFolderVariable,        sourceVariable,         "TORVEN_POSITION_CHUNKING",
    "TORVEN_POSITION_CHUNK_MAX", "TORVEN_POSITION_PACE",
};

const std::wstring libraryUnderFolder = L"\\drivers\\UMDF\\LocationHelper.dll";
const WCHAR* const portName = L"\\\\?\\usb#vid_1234&pid_5678&mi_00#modem";

std::wstring widened(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::wstring libraryPathIn(const fs::path& folder) {
    return widened(folder.string()) + libraryUnderFolder;
}

// A copy of module where the binding looks for the library under folder.
void install(const fs::path& folder, const char* module) {
    const fs::path umdf = folder / "drivers" / "UMDF";
    fs::create_directories(umdf);
    fs::copy_file(module, umdf / "LocationHelper.dll");
}

// Gives back every reference to module still held, and counts them.
int freeAll(HMODULE module) {
    int count = 0;
    while (count < 16 && FreeLibrary(module)) {
        ++count;
    }
    return count;
}

void expectEmpty(const HelperLibrary& binding) {
    EXPECT_TRUE(binding.startEntry == nullptr) << "startEntry";
    EXPECT_TRUE(binding.stopEntry == nullptr) << "stopEntry";
    EXPECT_EQ(binding.module, nullptr);
    EXPECT_EQ(binding.ownsModule, 0);
}

// The position library unit's messages, one line each: the number, then a text
// argument in quotes or the values.
std::wstring textTrace(int number, const std::wstring& text) {
    return std::to_wstring(number) + L" \"" + (text.empty() ? L"<NULL>" : text) + L"\"";
}

std::wstring valueTrace(int number, LONG value) {
    return std::to_wstring(number) + L" " + std::to_wstring(value);
}

std::vector<std::wstring> takeTraces() {
    std::vector<std::wstring> lines;
    for (const standin::TraceRecord& record : standin::takeTraceRecords()) {
        if (record.messageGuid != traceMessageGuid(TraceUnit::PositionLibrary)) {
            continue;
        }
        const bool carriesText = record.messageNumber == 10 || record.messageNumber == 11;
        std::wstring line = std::to_wstring(record.messageNumber);
        for (const std::vector<BYTE>& argument : record.arguments) {
            if (carriesText) {
                std::wstring text(argument.size() / sizeof(WCHAR), L'\0');
                std::memcpy(text.data(), argument.data(), argument.size());
                if (text.empty() || text.back() != L'\0') {
                    line += L" <unterminated>";
                    continue;
                }
                text.pop_back();
                line += L" \"" + text + L"\"";
            } else {
                LONG value = 0;
                std::memcpy(&value, argument.data(), sizeof value);
                line += L" " + std::to_wstring(value);
            }
        }
        lines.push_back(line);
    }
    return lines;
}

// Runs operation with its first allocation failing, then its second, and so on until
// a run makes fewer allocations than that. check is told after each run, with nothing
// armed any more, whether the run met its failure.
template <typename Operation, typename Check>
void failEachAllocation(Operation operation, Check check) {
    for (long nth = 1; nth <= 1000; ++nth) {
        SCOPED_TRACE(::testing::Message() << "allocation " << nth << " fails");
        testing::failAllocation(nth);
        operation();
        const bool failed = testing::disarmAllocationFailure();
        check(failed);
        if (!failed) {
            return;
        }
    }
    ADD_FAILURE() << "an allocation still failed in the 1000th run";
}

struct Delivery {
    std::string text;
    std::thread::id thread;
};

// What the sentence callback has received since the last clear.
class DeliveryLog {
public:
    static DeliveryLog& instance() {
        static DeliveryLog log;
        return log;
    }

    static void record(const char* text) {
        DeliveryLog& log = instance();
        {
            std::lock_guard<std::mutex> hold(log.lock_);
            log.deliveries_.push_back({text, std::this_thread::get_id()});
        }
        log.changed_.notify_all();
    }

    void clear() {
        std::lock_guard<std::mutex> hold(lock_);
        deliveries_.clear();
    }

    std::vector<Delivery> deliveries() {
        std::lock_guard<std::mutex> hold(lock_);
        return deliveries_;
    }

    bool waitForCount(size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, timeout, [&] { return deliveries_.size() >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
};

// Each test gets an empty system folder of its own, with the library's settings
// unset and tracing on; the environment is put back afterwards.
class HelperLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : variablesTouched) {
            const char* value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
            unsetenv(name);
        }
        std::string pattern = (fs::temp_directory_path() / "helper-library-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        setVariable(systemFolderVariable, root.string());
        registerTracing();
        ASSERT_EQ(standin::enableTraceProvider(traceControlGuid, TRACE_LEVEL_INFORMATION,
                                               traceFlagDriver),
                  static_cast<ULONG>(ERROR_SUCCESS));
        standin::takeTraceRecords();
        log.clear();
    }

    void TearDown() override {
        standin::clearFaults();
        standin::disableTraceProvider(traceControlGuid);
        unregisterTracing();
        standin::takeTraceRecords();
        for (const auto& [name, value] : saved_) {
            setVariable(name.c_str(), value);
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    static void setVariable(const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

    void useCapture(const std::string& text) {
        const fs::path path = root / "capture.nmea";
        std::ofstream(path, std::ios::binary) << text;
        setVariable(sourceVariable, path.string());
    }

    fs::path root;
    DeliveryLog& log = DeliveryLog::instance();

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(HelperLibraryTest, LibraryPathIsUnderTheSystemFolder) {
    const std::wstring byDefault =
        widened(fs::canonical(TORVEN_PLATFORM_DIR).string()) + L"/system" + libraryUnderFolder;
    const std::string tooLong(MAX_PATH, 'a');
    const struct {
        const char* legend;
        const char* folder;  // null: unset
        std::wstring path;
    } cases[] = {
        {"no separator at the end", "/opt/torven/system",
         L"/opt/torven/system\\drivers\\UMDF\\LocationHelper.dll"},
        {"a backslash at the end is not doubled", "C:\\Windows\\System32\\",
         L"C:\\Windows\\System32\\drivers\\UMDF\\LocationHelper.dll"},
        {"a slash at the end is no backslash", "/opt/x/",
         L"/opt/x/\\drivers\\UMDF\\LocationHelper.dll"},
        {"white space at both ends is trimmed", " \t/opt/x \r\n",
         L"/opt/x\\drivers\\UMDF\\LocationHelper.dll"},
        {"white space after a backslash is trimmed first", "C:\\x\\ \t",
         L"C:\\x\\drivers\\UMDF\\LocationHelper.dll"},
        {"white space inside is kept", "/opt/my folder",
         L"/opt/my folder\\drivers\\UMDF\\LocationHelper.dll"},
        {"white space alone is no folder", " \t\r\n", L""},
        {"an empty folder", "", L""},
        {"a folder the shell cannot answer", tooLong.c_str(), L""},
        {"unset: the stand-in's own system folder", nullptr, byDefault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        setVariable(systemFolderVariable,
                    c.folder ? std::optional<std::string>(c.folder) : std::nullopt);
        EXPECT_EQ(HelperLibrary::libraryPath(), c.path);
        EXPECT_EQ(takeTraces(), std::vector<std::wstring>{textTrace(10, c.path)});
    }
}

TEST_F(HelperLibraryTest, AnAllocationFailureMakesThePathEmpty) {
    // A trace that loses its message to the failure would hide where it struck.
    standin::disableTraceProvider(traceControlGuid);
    const std::wstring expected = libraryPathIn(root);
    std::wstring path;
    failEachAllocation([&] { path = HelperLibrary::libraryPath(); },
                       [&](bool failed) { EXPECT_EQ(path, failed ? L"" : expected); });
}

TEST_F(HelperLibraryTest, AnAllocationFailureFailsTheLoadAndKeepsNothing) {
    standin::disableTraceProvider(traceControlGuid);
    install(root, TORVEN_LOCATION_HELPER);
    const HMODULE held = LoadLibraryW(libraryPathIn(root).c_str());
    ASSERT_NE(held, nullptr);
    {
        HelperLibrary binding;
        bool loaded = false;
        failEachAllocation([&] { loaded = binding.load(); },
                           [&](bool failed) {
                               EXPECT_EQ(loaded, !failed);
                               if (failed) {
                                   expectEmpty(binding);
                               }
                           });
    }
    EXPECT_EQ(freeAll(held), 1) << "references left besides the test's own";
}

TEST_F(HelperLibraryTest, LoadResolvesBothEntriesOfTheInstalledLibrary) {
    install(root, TORVEN_LOCATION_HELPER);
    HelperLibrary binding;
    ASSERT_TRUE(binding.load());
    ASSERT_NE(binding.module, nullptr);
    EXPECT_EQ(binding.ownsModule, 1);
    EXPECT_TRUE(binding.startEntry == procAddressAs<LocationHelperStartFn>(GetProcAddress(
                                          binding.module, "LocationHelperStart")));
    EXPECT_TRUE(binding.stopEntry == procAddressAs<LocationHelperStopFn>(GetProcAddress(
                                         binding.module, "LocationHelperStop")));
    EXPECT_EQ(takeTraces(), std::vector<std::wstring>{textTrace(10, libraryPathIn(root))});
}

TEST_F(HelperLibraryTest, AFailedLoadNamesWhatIsMissingAndKeepsNothing) {
    enum class Installed { nothing, startOnly, complete };
    const struct {
        const char* legend;
        Installed installed;
        bool noSystemFolder;
        void (*arm)();           // null: no fault
        const wchar_t* missing;  // null: the library itself, named by its path
    } cases[] = {
        {"no library in the folder", Installed::nothing, false, nullptr, nullptr},
        {"no system folder", Installed::nothing, true, nullptr, nullptr},
        {"a library without the stop entry", Installed::startOnly, false, nullptr,
         L"LocationHelperStop"},
        {"LoadLibraryW fails", Installed::complete, false, [] { standin::failLoadLibrary(1); },
         nullptr},
        {"the start entry is not found", Installed::complete, false,
         [] { standin::failGetProcAddress(1); }, L"LocationHelperStart"},
        {"the stop entry is not found", Installed::complete, false,
         [] { standin::failGetProcAddress(2); }, L"LocationHelperStop"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const fs::path folder = root / std::to_string(row++);
        fs::create_directories(folder);
        setVariable(systemFolderVariable, c.noSystemFolder ? "" : folder.string());
        const std::wstring path = c.noSystemFolder ? L"" : libraryPathIn(folder);
        // The test's own reference shows whether the binding gave back what it took.
        HMODULE held = nullptr;
        if (c.installed != Installed::nothing) {
            install(folder, c.installed == Installed::complete ? TORVEN_LOCATION_HELPER
                                                               : TORVEN_START_ONLY_HELPER);
            held = LoadLibraryW(path.c_str());
            ASSERT_NE(held, nullptr);
        }
        if (c.arm) {
            c.arm();
        }

        HelperLibrary binding;
        EXPECT_FALSE(binding.load());
        standin::clearFaults();
        expectEmpty(binding);
        const std::wstring missing = c.missing ? c.missing : path;
        EXPECT_EQ(takeTraces(),
                  (std::vector<std::wstring>{textTrace(10, path), textTrace(11, missing)}));
        if (held) {
            EXPECT_EQ(freeAll(held), 1) << "references left besides the test's own";
        }
    }
}

TEST_F(HelperLibraryTest, ResetGivesBackOnlyTheReferenceItsLoadTook) {
    install(root, TORVEN_LOCATION_HELPER);
    const struct {
        const char* legend;
        void (*act)(HelperLibrary& binding, HMODULE held);
    } cases[] = {
        {"reset after load",
         [](HelperLibrary& binding, HMODULE) {
             ASSERT_TRUE(binding.load());
             binding.reset();
         }},
        {"destruction after load",
         [](HelperLibrary&, HMODULE) {
             HelperLibrary inner;
             ASSERT_TRUE(inner.load());
         }},
        {"a second load gives back the first one's reference",
         [](HelperLibrary& binding, HMODULE) {
             ASSERT_TRUE(binding.load());
             ASSERT_TRUE(binding.load());
             binding.reset();
         }},
        {"a module the binding did not load is left loaded",
         [](HelperLibrary& binding, HMODULE held) {
             binding.module = held;
             binding.ownsModule = 0;
             binding.reset();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const HMODULE held = LoadLibraryW(libraryPathIn(root).c_str());
        ASSERT_NE(held, nullptr);
        HelperLibrary binding;
        c.act(binding, held);
        expectEmpty(binding);
        EXPECT_EQ(freeAll(held), 1) << "references left besides the test's own";
    }
}

TEST_F(HelperLibraryTest, StartHandsTheLibraryThePortNameAsPortAndAsContext) {
    install(root, TORVEN_START_ONLY_HELPER);
    HelperLibrary binding;
    binding.module = LoadLibraryW(libraryPathIn(root).c_str());
    ASSERT_NE(binding.module, nullptr);
    binding.ownsModule = 1;
    binding.startEntry = procAddressAs<LocationHelperStartFn>(
        GetProcAddress(binding.module, "LocationHelperStart"));
    ASSERT_TRUE(binding.startEntry != nullptr);

    EXPECT_EQ(binding.start(portName, &DeliveryLog::record), 1);
    const std::vector<Delivery> deliveries = log.deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].text, "port=\\\\?\\usb#vid_1234&pid_5678&mi_00#modem "
                                  "context=\\\\?\\usb#vid_1234&pid_5678&mi_00#modem\n");
    EXPECT_EQ(binding.stop(), 0) << "no stop entry";
}

TEST_F(HelperLibraryTest, AStartedLibraryDeliversOnItsOwnThreadUntilStopped) {
    install(root, TORVEN_LOCATION_HELPER);
    const std::vector<std::string> capture = {
        nmeaSentence("GPZDA,201530.00,04,07,2024,00,00"),
        nmeaSentence("GPGGA,201530.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
    };
    useCapture(capture[0] + capture[1]);
    HelperLibrary binding;
    ASSERT_TRUE(binding.load());
    takeTraces();

    ASSERT_EQ(binding.start(portName, &DeliveryLog::record), 1);
    ASSERT_TRUE(log.waitForCount(capture.size()));
    EXPECT_EQ(binding.start(portName, &DeliveryLog::record), 0) << "started while started";
    EXPECT_EQ(binding.stop(), 1);
    EXPECT_EQ(binding.stop(), 0) << "stopped while stopped";

    const std::vector<Delivery> deliveries = log.deliveries();
    ASSERT_EQ(deliveries.size(), capture.size());
    for (size_t i = 0; i < capture.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(deliveries[i].text, capture[i]);
        EXPECT_NE(deliveries[i].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(takeTraces(), (std::vector<std::wstring>{valueTrace(12, 1), valueTrace(12, 0),
                                                       valueTrace(13, 1), valueTrace(13, 0)}));
}

TEST_F(HelperLibraryTest, NoDeliveryComesAfterStop) {
    install(root, TORVEN_LOCATION_HELPER);
    // Paced as recorded, a tenth of a second apart: two seconds of deliveries that a
    // stop has to cut short.
    std::string capture;
    constexpr int sentences = 20;
    for (int i = 0; i < sentences; ++i) {
        char body[64];
        std::snprintf(body, sizeof body, "GPZDA,2015%02d.%02d,04,07,2024,00,00", 30 + i / 10,
                      (i % 10) * 10);
        capture += nmeaSentence(body);
    }
    useCapture(capture);
    setVariable("TORVEN_POSITION_PACE", "realtime");
    HelperLibrary binding;
    ASSERT_TRUE(binding.load());

    ASSERT_EQ(binding.start(portName, &DeliveryLog::record), 1);
    ASSERT_TRUE(log.waitForCount(1));
    ASSERT_EQ(binding.stop(), 1);
    const size_t atStop = log.deliveries().size();
    EXPECT_LT(atStop, static_cast<size_t>(sentences)) << "the replay ended before the stop";
    // Three deliveries' worth of time: a late one would show.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.deliveries().size(), atStop);
}

TEST_F(HelperLibraryTest, WithoutEntriesStartAndStopAnswerZero) {
    const struct {
        const char* legend;
        bool installed;
        void (*prepare)(HelperLibrary& binding);
    } cases[] = {
        {"never loaded", false, [](HelperLibrary&) {}},
        {"after a failed load", false,
         [](HelperLibrary& binding) { EXPECT_FALSE(binding.load()); }},
        {"loaded, then reset", true,
         [](HelperLibrary& binding) {
             ASSERT_TRUE(binding.load());
             binding.reset();
         }},
    };
    // Were a start to reach the library, it would deliver this.
    useCapture(nmeaSentence("GPZDA,201530.00,04,07,2024,00,00"));
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const fs::path folder = root / std::to_string(row++);
        fs::create_directories(folder);
        setVariable(systemFolderVariable, folder.string());
        if (c.installed) {
            install(folder, TORVEN_LOCATION_HELPER);
        }
        HelperLibrary binding;
        c.prepare(binding);
        takeTraces();

        EXPECT_EQ(binding.start(portName, &DeliveryLog::record), 0);
        EXPECT_EQ(binding.stop(), 0);
        EXPECT_TRUE(log.deliveries().empty());
        EXPECT_EQ(takeTraces(), (std::vector<std::wstring>{valueTrace(12, 0), valueTrace(13, 0)}));
    }
}

}  // namespace
}  // namespace torven
