// Where the text is cut must not matter: every real capture, and the sample drive,
// delivered through the sentence callback into a live sensor in cuts of 1, 2, 3, 7
// and 64 bytes, in whole lines and in seeded random cuts, leaves the same data
// fields, and raises the same events on the way.
//
// The cuts are made by the position library's own chunker, so that each cutting is
// the one the library makes with TORVEN_POSITION_CHUNKING set to bytes:N, lines or
// random:SEED (NUL bytes dropped, overlong lines split, as it delivers them).
//
// Events are taken as a subscriber's event worker would see them with no delay: a
// data-ready or state-changed signal is noticed after each sentence (when the next
// one is traced) and after each delivery, and a data signal is recorded with the
// whole store as it is then. Whatever the cutting, the same signals must come with
// the same stores, in the same order.
//
// TORVEN_RANDOM_CUTTINGS sets how many random cuttings each text gets (10 unless
// set); the test labelled "long" runs 100.
#include "FieldText.h"
#include "SensorFixture.h"

#include "driver/Tracing.h"
#include "positionlib/Chunking.h"
#include "sensor/SentenceCallback.h"

#include <platform/Kernel.h>
#include <standin/Clock.h>
#include <standin/TraceControl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace reliability {
namespace {

namespace fs = std::filesystem;
using torven::positionlib::ChunkMode;
using torven::positionlib::ChunkSetting;

const fs::path captureFolder{TORVEN_NMEA_DIR};
const fs::path sampleDrive{TORVEN_SAMPLE_DRIVE};

std::string bytesOf(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << "cannot open " << path;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> captures() {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator entry(captureFolder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->is_regular_file(error) && entry->path().extension() == ".log") {
            found.push_back(entry->path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

unsigned randomCuttings() {
    const char* const set = std::getenv("TORVEN_RANDOM_CUTTINGS");
    const long count = set != nullptr ? std::strtol(set, nullptr, 10) : 0;
    return count > 0 ? static_cast<unsigned>(count) : 10;
}

struct Cutting {
    std::string legend;
    ChunkSetting setting;
};

// Whole lines first: the others are compared with it.
std::vector<Cutting> cuttings() {
    std::vector<Cutting> all = {{"whole lines", {ChunkMode::Lines, 0, 0}}};
    for (const std::size_t bytes : {1u, 2u, 3u, 7u, 64u}) {
        all.push_back({"bytes:" + std::to_string(bytes), {ChunkMode::Bytes, bytes, 0}});
    }
    // The library's default longest random cut.
    for (unsigned seed = 1; seed <= randomCuttings(); ++seed) {
        all.push_back({"random:" + std::to_string(seed), {ChunkMode::Random, 120, seed}});
    }
    return all;
}

struct Outcome {
    std::vector<std::string> fields;
    std::vector<std::string> events;
};

class ChunkingInvariance : public sensortest::SensorTest {
protected:
    static void SetUpTestSuite() { torven::registerTracing(); }
    static void TearDownTestSuite() { torven::unregisterTracing(); }

    void SetUp() override {
        sensortest::SensorTest::SetUp();
        SYSTEMTIME day{};
        day.wYear = 2024;
        day.wMonth = 3;
        day.wDay = 2;
        ASSERT_TRUE(standin::setSystemClock(day));
        dataReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        stateChanged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(dataReady, nullptr);
        ASSERT_NE(stateChanged, nullptr);
        // The sentence trace marks where one sentence ends and the next begins.
        ASSERT_EQ(standin::enableTraceProvider(torven::traceControlGuid, TRACE_LEVEL_INFORMATION,
                                               torven::traceFlagDriver),
                  static_cast<ULONG>(ERROR_SUCCESS));
        standin::setTraceListener([this](const standin::TraceRecord& record) {
            if (record.messageNumber == 10 &&
                IsEqualGUID(record.messageGuid,
                            torven::traceMessageGuid(torven::TraceUnit::SentenceParsing))) {
                sentenceBegins(record);
            }
        });
    }

    void TearDown() override {
        standin::setTraceListener({});
        standin::disableTraceProvider(torven::traceControlGuid);
        (void)standin::takeTraceRecords();
        sensor = nullptr;
        CloseHandle(dataReady);
        CloseHandle(stateChanged);
        standin::useRealSystemClock();
        sensortest::SensorTest::TearDown();
    }

    // A fresh, subscribed sensor given text in the cutting's deliveries.
    Outcome replay(const std::string& text, const ChunkSetting& setting) {
        sensor = nullptr;
        makeSensor();
        sensor->setEvents(dataReady, stateChanged);
        sensor->OnClientSubscribeToEvents(nullptr, nullptr);
        outcome = Outcome{};

        torven::positionlib::Chunker chunker(setting);
        chunker.push(text);
        std::string piece;
        while (chunker.rest(piece)) {
            torven::onNmeaSentence(piece.c_str());
            if (proprietarySeen) {
                noticeSignals();
                proprietarySeen = false;
            }
            (void)standin::takeTraceRecords();
        }
        outcome.fields = fieldsOf(report().get());
        return std::move(outcome);
    }

    // Every replay of text against the one in whole lines.
    void expectTheSameHoweverCut(const std::string& text) {
        const std::vector<Cutting> all = cuttings();
        const Outcome reference = replay(text, all.front().setting);
        for (std::size_t i = 1; i < all.size(); ++i) {
            SCOPED_TRACE(all[i].legend);
            const Outcome cut = replay(text, all[i].setting);
            EXPECT_TRUE(cut.fields == reference.fields)
                << "the data fields differ from those of whole lines:"
                << differences(reference.fields, cut.fields);
            expectSameEvents(reference.events, cut.events);
        }
    }

    static void expectSameEvents(const std::vector<std::string>& expected,
                                 const std::vector<std::string>& actual) {
        const auto differ =
            std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
        if (differ.first == expected.end() && differ.second == actual.end()) {
            return;
        }
        const std::size_t at = static_cast<std::size_t>(differ.first - expected.begin());
        ADD_FAILURE() << "the events differ from those of whole lines (" << expected.size()
                      << " then, " << actual.size() << " now) from event " << at + 1 << ":"
                      << "\n  expected "
                      << (differ.first != expected.end() ? *differ.first : "none")
                      << "\n  got      "
                      << (differ.second != actual.end() ? *differ.second : "none");
    }

    // Only the proprietary sentence signals (which the intake fuzz target checks),
    // so the events are looked at only once one has been framed: polling them after
    // every sentence of every cutting would cost more than the replays.
    void sentenceBegins(const standin::TraceRecord& record) {
        if (proprietarySeen) {
            noticeSignals();
        }
        static constexpr wchar_t tag[] = L"$PZXFI";
        constexpr std::size_t tagBytes = (sizeof tag / sizeof tag[0] - 1) * sizeof(wchar_t);
        proprietarySeen = !record.arguments.empty() && record.arguments[0].size() > tagBytes &&
                          std::memcmp(record.arguments[0].data(), tag, tagBytes) == 0;
    }

    // Runs on the delivering thread, between two sentences or after a delivery.
    void noticeSignals() {
        if (WaitForSingleObject(stateChanged, 0) == WAIT_OBJECT_0) {
            outcome.events.push_back("state " + std::to_string(sensor->state()));
        }
        if (WaitForSingleObject(dataReady, 0) == WAIT_OBJECT_0) {
            std::string store = "data";
            for (const std::string& field : fieldsOf(report().get())) {
                store += " | " + field;
            }
            outcome.events.push_back(store);
        }
    }

    HANDLE dataReady = nullptr;
    HANDLE stateChanged = nullptr;
    Outcome outcome;
    bool proprietarySeen = false;
};

TEST_F(ChunkingInvariance, EveryCaptureLeavesTheSameFieldsHoweverItIsCut) {
    if (!fs::is_directory(captureFolder)) {
        GTEST_SKIP() << "no capture folder at " << captureFolder.string()
                     << " (the real receiver captures belong in ../shared/nmea beside the project)";
    }
    const std::vector<fs::path> found = captures();
    ASSERT_FALSE(found.empty()) << "no NAME.log in " << captureFolder;
    for (const fs::path& capture : found) {
        SCOPED_TRACE(capture.filename().string());
        expectTheSameHoweverCut(bytesOf(capture));
    }
}

TEST_F(ChunkingInvariance, TheSampleDriveLeavesTheSameFieldsAndEventsHoweverItIsCut) {
    if (!fs::is_regular_file(sampleDrive)) {
        GTEST_SKIP() << "no sample drive at " << sampleDrive.string();
    }
    const std::string drive = bytesOf(sampleDrive);
    expectTheSameHoweverCut(drive);
    // The drive is there to show events: it must raise some.
    const Outcome lines = replay(drive, {ChunkMode::Lines, 0, 0});
    EXPECT_NE(std::count_if(lines.events.begin(), lines.events.end(),
                            [](const std::string& event) { return event.rfind("data", 0) == 0; }),
              0)
        << "the drive signals no data";
}

}  // namespace
}  // namespace reliability
