// Real receiver captures through the intake. Two properties: the record a capture
// leaves does not depend on how its bytes were cut into deliveries, and the
// positions of the GPS sentences agree with what another decoder made of them.
//
// The captures are read where they lie (TORVEN_NMEA_DIR); without that folder the
// tests skip.
#include "nmea/FixRecord.h"

#include "RecordValues.h"

#include <platform/Kernel.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace torven {
namespace {

namespace fs = std::filesystem;

using testing::expectSameValues;
using testing::RecordValues;
using testing::valuesOf;

const fs::path captureFolder{TORVEN_NMEA_DIR};

bool captureFolderPresent() {
    std::error_code error;
    return fs::is_directory(captureFolder, error);
}

// The NAME.log files of the folder, sorted so that runs are repeatable.
std::vector<std::string> captureNames() {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(captureFolder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->is_regular_file(error) && entry->path().extension() == ".log") {
            names.push_back(entry->path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

void readBytes(const fs::path& path, std::string& bytes) {
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << "cannot open " << path;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    ASSERT_FALSE(file.bad()) << "cannot read " << path;
}

// The given length, not -1: a NUL in a capture becomes U+0000 and the rest of the
// capture still follows it. extractSentences takes a counted view, so a NUL is just
// another character to the framing; a source that hands over NUL-terminated text
// only ever delivers a prefix of what this delivers.
void widen(std::string_view bytes, std::wstring& wide) {
    wide.clear();
    if (bytes.empty()) {
        return;
    }
    ASSERT_LE(bytes.size(), static_cast<std::size_t>(INT_MAX));
    const int length = static_cast<int>(bytes.size());
    const int wideLength =
        MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), length, nullptr, 0);
    ASSERT_GT(wideLength, 0) << "error " << GetLastError();
    wide.resize(static_cast<std::size_t>(wideLength));
    ASSERT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), length, wide.data(),
                                  wideLength),
              wideLength);
}

void expectSameRecord(const FixRecord& expected, const FixRecord& actual) {
    expectSameValues(valuesOf(expected), valuesOf(actual));
    EXPECT_EQ(expected.pendingText(), actual.pendingText());
}

// The check without its report, so that the message naming a delivery is built
// only for one that goes wrong.
bool sameValues(const RecordValues& expected, const RecordValues& actual) {
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter quiet(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
            &failures);
        expectSameValues(expected, actual);
    }
    return failures.size() == 0;
}

// Each delivery's size is drawn from 1 up to the ceiling. Small ceilings put cuts
// inside every field and between CR and LF; large ones bring several sentences,
// and the ends of others, in one delivery.
constexpr std::size_t cutCeilings[] = {2, 9, 40, 150, 400};
constexpr std::uint32_t cutSeed = 0x7e1ca9u;

// lineEnds[k] is the offset just past the (k+1)-th line feed.
std::vector<std::size_t> lineEndsOf(std::wstring_view text) {
    std::vector<std::size_t> ends;
    for (std::size_t at = text.find(L'\n'); at != std::wstring_view::npos;
         at = text.find(L'\n', at + 1)) {
        ends.push_back(at + 1);
    }
    return ends;
}

// Where a sentence may be taken: just past each line feed, and just past each "$",
// which ends any sentence before it.
std::vector<std::size_t> sentenceEndsOf(std::wstring_view text) {
    std::vector<std::size_t> ends;
    for (std::size_t at = text.find_first_of(L"\n$"); at != std::wstring_view::npos;
         at = text.find_first_of(L"\n$", at + 1)) {
        ends.push_back(at + 1);
    }
    return ends;
}

// 1-based number of the line holding the character at offset.
std::size_t lineAt(const std::vector<std::size_t>& lineEnds, std::size_t offset) {
    return static_cast<std::size_t>(
               std::upper_bound(lineEnds.begin(), lineEnds.end(), offset) - lineEnds.begin()) +
           1;
}

class CaptureFile : public ::testing::TestWithParam<std::string> {};

TEST_P(CaptureFile, RecordDoesNotDependOnWhereDeliveriesAreCut) {
    const std::string& capture = GetParam();
    std::string bytes;
    ASSERT_NO_FATAL_FAILURE(readBytes(captureFolder / capture, bytes));
    std::wstring text;
    ASSERT_NO_FATAL_FAILURE(widen(bytes, text));
    const std::wstring_view all = text;
    const std::vector<std::size_t> lineEnds = lineEndsOf(all);
    const std::vector<std::size_t> sentenceEnds = sentenceEndsOf(all);

    // Held-over text past the limit is dropped on purpose, so a sentence that long
    // would be framed whole in one delivery and dropped when cut.
    for (std::size_t piece = 0, start = 0; piece <= sentenceEnds.size(); ++piece) {
        const std::size_t end = piece < sentenceEnds.size() ? sentenceEnds[piece] : all.size();
        if (end - start > FixRecord::pendingTextLimit) {
            GTEST_SKIP() << capture << ":" << lineAt(lineEnds, start)
                         << " is longer than the held-over text limit; cut deliveries drop it";
        }
        start = end;
    }

    FixRecord whole;
    whole.extractSentences(all);

    // The record after each place a sentence may end, when fed piece by piece up to
    // those places: what any cutting must hold once its deliveries have reached one
    // such place but not the next, since a sentence is taken only when its line feed
    // or the next "$" arrives. Checking every delivery against it names the line
    // where a cutting first goes wrong.
    std::vector<RecordValues> afterPieces;
    afterPieces.reserve(sentenceEnds.size() + 1);
    {
        FixRecord byPiece;
        afterPieces.push_back(valuesOf(byPiece));
        std::size_t start = 0;
        for (const std::size_t end : sentenceEnds) {
            byPiece.extractSentences(all.substr(start, end - start));
            afterPieces.push_back(valuesOf(byPiece));
            start = end;
        }
        byPiece.extractSentences(all.substr(start));
        SCOPED_TRACE(capture + " fed up to each line feed and each \"$\"");
        expectSameRecord(whole, byPiece);
    }

    std::mt19937 random(cutSeed);
    for (const std::size_t ceiling : cutCeilings) {
        std::uniform_int_distribution<std::size_t> cutSize(1, ceiling);
        FixRecord cut;
        std::size_t piecesDone = 0;
        bool diverged = false;
        for (std::size_t offset = 0; offset < all.size() && !diverged;) {
            const std::size_t size = std::min(cutSize(random), all.size() - offset);
            cut.extractSentences(all.substr(offset, size));
            const std::size_t first = offset;
            offset += size;
            while (piecesDone < sentenceEnds.size() && sentenceEnds[piecesDone] <= offset) {
                ++piecesDone;
            }
            const RecordValues cutValues = valuesOf(cut);
            if (!sameValues(afterPieces[piecesDone], cutValues)) {
                const std::size_t firstLine = lineAt(lineEnds, first);
                const std::size_t lastLine = lineAt(lineEnds, offset - 1);
                std::ostringstream where;
                where << capture << ":" << firstLine;
                if (lastLine != firstLine) {
                    where << "-" << lastLine;
                }
                where << ", deliveries of up to " << ceiling
                      << " characters: the one of characters " << first << " to " << offset - 1
                      << " leaves a record unlike the piece-by-piece one";
                SCOPED_TRACE(where.str());
                expectSameValues(afterPieces[piecesDone], cutValues);
                diverged = true;
            }
        }
        if (!diverged) {
            SCOPED_TRACE(capture + ", deliveries of up to " + std::to_string(ceiling) +
                         " characters, against the whole capture in one delivery");
            expectSameRecord(whole, cut);
        }
    }
}

// The same capture with each line ending in a carriage return alone, whether it
// ended in CR LF or in a line feed: every sentence is then taken when the next "$"
// arrives rather than at its line feed, and once a last "$" has come, the record
// holds what the capture as it is leaves.
TEST_P(CaptureFile, CarriageReturnsAloneLeaveTheSameRecord) {
    const std::string& capture = GetParam();
    std::string bytes;
    ASSERT_NO_FATAL_FAILURE(readBytes(captureFolder / capture, bytes));
    std::string carriageReturns;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') {
            carriageReturns += bytes[i];
        } else if (i == 0 || bytes[i - 1] != '\r') {
            carriageReturns += '\r';
        }
    }
    std::wstring text;
    ASSERT_NO_FATAL_FAILURE(widen(bytes, text));
    FixRecord asItIs;
    asItIs.extractSentences(text);
    asItIs.extractSentences(L"\r\n");

    ASSERT_NO_FATAL_FAILURE(widen(carriageReturns, text));
    std::mt19937 random(cutSeed);
    std::uniform_int_distribution<std::size_t> cutSize(1, 40);
    FixRecord cut;
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t size = std::min(cutSize(random), text.size() - offset);
        cut.extractSentences(std::wstring_view(text).substr(offset, size));
        offset += size;
    }
    cut.extractSentences(L"\r$");
    expectSameValues(valuesOf(asItIs), valuesOf(cut));
}

// A position sentence of the GPS talker and the other decoder's report for it.
struct DecoderPosition {
    std::size_t line;  // in the .chk file, from 1
    std::string sentence;
    SentenceKind kind;
    double latitude;
    double longitude;
};

struct DecoderPositions {
    std::vector<DecoderPosition> compared;
    std::size_t otherCycle = 0;  // followed by a report stamped with another time
};

std::vector<std::string> splitFields(std::string_view sentence) {
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        const std::size_t comma = sentence.find(',', start);
        fields.emplace_back(sentence.substr(start, comma - start));
        if (comma == std::string_view::npos) {
            return fields;
        }
        start = comma + 1;
    }
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Seconds of the day from hhmmss.sss, or from the hh:mm:ss.sss of an ISO 8601 time.
std::optional<double> secondsOfDay(const std::string& hh, const std::string& mm,
                                   const std::string& ss) {
    const auto allDigits = [](const std::string& s) {
        return s.size() == 2 && std::all_of(s.begin(), s.end(), [](char c) {
                   return std::isdigit(static_cast<unsigned char>(c)) != 0;
               });
    };
    if (!allDigits(hh) || !allDigits(mm) || ss.size() < 2 || !allDigits(ss.substr(0, 2))) {
        return std::nullopt;
    }
    return std::stoi(hh) * 3600.0 + std::stoi(mm) * 60.0 + std::strtod(ss.c_str(), nullptr);
}

std::optional<double> sentenceTime(const std::string& field) {
    if (field.size() < 6) {
        return std::nullopt;
    }
    return secondsOfDay(field.substr(0, 2), field.substr(2, 2), field.substr(4));
}

std::optional<double> reportTime(const nlohmann::json& report) {
    const auto time = report.find("time");
    if (time == report.end() || !time->is_string()) {
        return std::nullopt;
    }
    const std::string text = time->get<std::string>();
    const std::size_t t = text.find('T');
    if (t == std::string::npos || text.size() < t + 9 || text[t + 3] != ':' ||
        text[t + 6] != ':') {
        return std::nullopt;
    }
    return secondsOfDay(text.substr(t + 1, 2), text.substr(t + 4, 2), text.substr(t + 7));
}

// The sentences of chk this driver must give a position for, each with the first
// report after it, before the next sentence, that carries lat and lon: a GGA with a
// fix quality of 1 or more, an RMC or a GLL with status A, of the GPS talker and
// with a checksum. The other decoder reports at the end of its cycle, so a report
// may follow a sentence and still stem from an earlier one; when the report's time
// and the sentence's are both there and differ, the pair is left out.
void positionsToCompare(const fs::path& chk, DecoderPositions& positions) {
    std::string bytes;
    ASSERT_NO_FATAL_FAILURE(readBytes(chk, bytes));
    std::vector<std::string> lines;
    std::istringstream stream(bytes);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
    }
    const std::string file = chk.filename().string();

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& sentence = lines[i];
        const std::size_t star = sentence.rfind('*');
        if (sentence.compare(0, 3, "$GP") != 0 || star == std::string::npos ||
            sentence.size() != star + 3 || !isHexDigit(sentence[star + 1]) ||
            !isHexDigit(sentence[star + 2])) {
            continue;
        }
        const std::vector<std::string> fields =
            splitFields(std::string_view(sentence).substr(0, star));
        const std::string tag = fields[0].substr(3);
        const auto field = [&fields](std::size_t n) {
            return n < fields.size() ? fields[n] : std::string();
        };
        SentenceKind kind = SentenceKind::NoSentence;
        std::string time;
        if (tag == "GGA" && !field(6).empty() && std::atoi(field(6).c_str()) >= 1) {
            kind = SentenceKind::GGA;
            time = field(1);
        } else if (tag == "RMC" && field(2) == "A") {
            kind = SentenceKind::RMC;
            time = field(1);
        } else if (tag == "GLL" && field(6) == "A") {
            kind = SentenceKind::GLL;
            time = field(5);
        } else {
            continue;
        }

        for (std::size_t j = i + 1; j < lines.size() && (lines[j].empty() || lines[j][0] == '{');
             ++j) {
            if (lines[j].empty()) {
                continue;
            }
            const nlohmann::json report = nlohmann::json::parse(lines[j], nullptr, false);
            if (report.is_discarded()) {
                ADD_FAILURE() << file << ":" << j + 1 << " is no JSON: " << lines[j];
                continue;
            }
            if (report.value("class", "") != "TPV" || !report.contains("lat") ||
                !report.contains("lon") || !report["lat"].is_number() ||
                !report["lon"].is_number()) {
                continue;
            }
            const std::optional<double> sent = sentenceTime(time);
            const std::optional<double> reported = reportTime(report);
            if (sent && reported && std::abs(*sent - *reported) > 0.0005) {
                ++positions.otherCycle;
            } else {
                positions.compared.push_back({i + 1, sentence, kind, report["lat"].get<double>(),
                                              report["lon"].get<double>()});
            }
            break;
        }
    }
}

constexpr double positionTolerance = 1e-7;  // degrees

TEST_P(CaptureFile, PositionsAgreeWithTheOtherDecoder) {
    const fs::path chk = captureFolder / (GetParam() + ".chk");
    std::error_code error;
    if (!fs::is_regular_file(chk, error)) {
        GTEST_SKIP() << "no " << chk.filename() << " beside " << GetParam();
    }
    DecoderPositions positions;
    ASSERT_NO_FATAL_FAILURE(positionsToCompare(chk, positions));

    for (const DecoderPosition& position : positions.compared) {
        SCOPED_TRACE(chk.filename().string() + ":" + std::to_string(position.line) + ": " +
                     position.sentence);
        std::wstring delivery;
        ASSERT_NO_FATAL_FAILURE(widen(position.sentence + "\r\n", delivery));
        FixRecord record;
        EXPECT_EQ(record.extractSentences(delivery), position.kind);
        EXPECT_NEAR(record.latitude, position.latitude, positionTolerance);
        EXPECT_NEAR(record.longitude, position.longitude, positionTolerance);

        // Ended by a carriage return alone, the sentence is taken once the next begins.
        ASSERT_NO_FATAL_FAILURE(widen(position.sentence + "\r", delivery));
        FixRecord carriageReturnOnly;
        EXPECT_EQ(carriageReturnOnly.extractSentences(delivery), SentenceKind::NoSentence);
        EXPECT_EQ(carriageReturnOnly.extractSentences(L"$"), position.kind);
        EXPECT_NEAR(carriageReturnOnly.latitude, position.latitude, positionTolerance);
        EXPECT_NEAR(carriageReturnOnly.longitude, position.longitude, positionTolerance);
    }
    RecordProperty("positionsCompared", static_cast<int>(positions.compared.size()));
    RecordProperty("positionsOfAnotherCycle", static_cast<int>(positions.otherCycle));
    std::cout << GetParam() << ": " << positions.compared.size() << " positions compared, "
              << positions.otherCycle << " reports of another cycle left out\n";
}

std::string testNameOf(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    std::replace_if(
        name.begin(), name.end(),
        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureFile, ::testing::ValuesIn(captureNames()), testNameOf);
// Without the folder there is nothing to instantiate; CaptureFolder says why.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CaptureFile);

// The comparisons above pass for a file that offers none; across the folder there
// must be some, or the selection has stopped finding them.
TEST(CaptureFolder, OffersPositionsToCompare) {
    if (!captureFolderPresent()) {
        GTEST_SKIP() << "no capture folder at " << captureFolder.string()
                     << " (the real receiver captures belong in ../shared/nmea beside the "
                        "project)";
    }
    const std::vector<std::string> names = captureNames();
    ASSERT_FALSE(names.empty()) << "no NAME.log in " << captureFolder;
    std::size_t total = 0;
    for (const std::string& name : names) {
        const fs::path chk = captureFolder / (name + ".chk");
        std::error_code error;
        if (fs::is_regular_file(chk, error)) {
            DecoderPositions positions;
            ASSERT_NO_FATAL_FAILURE(positionsToCompare(chk, positions));
            total += positions.compared.size();
        }
    }
    RecordProperty("positionsCompared", static_cast<int>(total));
    std::cout << names.size() << " captures: " << total << " positions compared in all\n";
    EXPECT_GT(total, 0u) << "no sentence in " << captureFolder
                         << " has a position report to compare with";
}

}  // namespace
}  // namespace torven
