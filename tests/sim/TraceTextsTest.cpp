// The trace texts torven-sim prints and reads, held against the driver's own trace
// calls: a call without a text would print as "no text for this message", and a
// text without a call (or at the other level) is one a failure's line may wait for
// in vain.
#include "run/TraceTexts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

using torven::TraceUnit;

const std::map<std::string, TraceUnit> unitNames = {
    {"Driver", TraceUnit::Driver},
    {"Device", TraceUnit::Device},
    {"Queue", TraceUnit::Queue},
    {"Sensor", TraceUnit::Sensor},
    {"SentenceParsing", TraceUnit::SentenceParsing},
    {"PositionLibrary", TraceUnit::PositionLibrary},
};

struct Call {
    TraceUnit unit;
    int number;
    bool error;
    bool operator<(const Call& other) const {
        return std::tie(unit, number, error) < std::tie(other.unit, other.number, other.error);
    }
};

std::string read(const std::filesystem::path& path) {
    std::ifstream stream(path);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Every TRACE_ERROR and TRACE_INFO of the driver's sources. A number handed in by the
// caller is taken from the calls of the one function that does so; any other
// number that is not a literal fails the scan.
std::set<Call> driverCalls(std::vector<std::string>& unread) {
    const std::regex call(R"(TRACE_(ERROR|INFO)\(\s*TraceUnit::(\w+),\s*(\w+))");
    const std::regex powerAction(R"(systemPowerAction\(\s*\w+,\s*(\d+),)");
    std::set<Call> calls;
    for (const char* folder : {"driver", "sensor", "nmea"}) {
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(std::filesystem::path(TORVEN_SOURCE_DIR) / folder)) {
            const std::string extension = entry.path().extension().string();
            if (extension != ".cpp" && extension != ".h") {
                continue;
            }
            const std::string text = read(entry.path());
            for (auto it = std::sregex_iterator(text.begin(), text.end(), call);
                 it != std::sregex_iterator(); ++it) {
                const std::smatch& found = *it;
                const bool error = found[1] == "ERROR";
                const auto unit = unitNames.find(found[2]);
                if (unit == unitNames.end()) {
                    unread.push_back(entry.path().string() + ": " + found.str());
                    continue;
                }
                const std::string number = found[3];
                if (std::isdigit(static_cast<unsigned char>(number[0]))) {
                    calls.insert({unit->second, std::stoi(number), error});
                } else if (number == "errorTrace" && unit->second == TraceUnit::Device && error) {
                    for (auto caller = std::sregex_iterator(text.begin(), text.end(), powerAction);
                         caller != std::sregex_iterator(); ++caller) {
                        calls.insert({unit->second, std::stoi((*caller)[1]), error});
                    }
                } else {
                    unread.push_back(entry.path().string() + ": " + found.str());
                }
            }
        }
    }
    return calls;
}

TEST(TraceTexts, HoldOneTextForEachTraceCallOfTheDriverAtItsLevelAndNoOther) {
    std::vector<std::string> unread;
    const std::set<Call> calls = driverCalls(unread);
    EXPECT_TRUE(unread.empty()) << "trace calls the scan cannot read: " << ::testing::PrintToString(unread);
    ASSERT_GT(calls.size(), 50u) << "the scan found the driver's sources";
    std::set<Call> texts;
    for (const sim::TraceText& text : sim::allTraceTexts()) {
        const Call made{text.unit, text.number, text.error};
        EXPECT_TRUE(texts.insert(made).second)
            << "two texts for unit " << static_cast<int>(text.unit) << " message " << text.number;
    }
    for (const Call& call : calls) {
        EXPECT_EQ(texts.count(call), 1u) << "no text for the call of unit " << static_cast<int>(call.unit)
                                         << " message " << call.number
                                         << (call.error ? " (error)" : " (information)");
    }
    for (const Call& text : texts) {
        EXPECT_EQ(calls.count(text), 1u) << "no call for the text of unit " << static_cast<int>(text.unit)
                                         << " message " << text.number
                                         << (text.error ? " (error)" : " (information)");
    }
}

TEST(TraceTexts, FindEveryMessageTheRunReadsInItsOwnTable) {
    for (const sim::ReadTrace which :
         {sim::ReadTrace::LibraryNotLoaded, sim::ReadTrace::StoreNotKept, sim::ReadTrace::NoAdapter,
          sim::ReadTrace::LibraryNotStarted, sim::ReadTrace::SentenceFramed,
          sim::ReadTrace::ChecksumMismatch}) {
        const sim::ReadTraceRow& row = sim::readTraceRow(which);
        EXPECT_EQ(row.which, which) << "the rows in the order of ReadTrace";
        EXPECT_EQ(sim::findTraceText(row.message.unit, row.message.number), &row.message);
        EXPECT_NE(std::string(row.meaning), "");
    }
}

}  // namespace
