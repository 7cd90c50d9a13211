// A capture file cut into deliveries. Whatever the cutting, the deliveries put
// together are the file; each way of cutting has its own shape of cut.
#include "PositionLibraryFixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <set>
#include <thread>

namespace torven::testing {
namespace {

namespace fs = std::filesystem;

// Ends without a line feed, as a capture cut off mid-sentence does.
const std::string capture =
    "$GPGGA,123519.000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4E\r\n"
    "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n"
    "$GPRMC,123519.000,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*7B\r\n"
    "$GPVTG,084.4,T,081.3,M,022.4,N,041.5,K*4A\r\n"
    "$PZXFI,123519.000,4807.038,N,01131.000,E,545.4,12.5*00\r\n"
    "$GPGLL,4807.038,N,01131.000,E,1235";

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size() - 1);
        lines.push_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    return lines;
}

std::vector<size_t> lengthsOf(const std::vector<std::string>& deliveries) {
    std::vector<size_t> lengths;
    for (const std::string& delivery : deliveries) {
        lengths.push_back(delivery.size());
    }
    return lengths;
}

class PositionLibraryCapture : public PositionLibraryTest {
protected:
    // The deliveries of one whole replay of content.
    std::vector<std::string> replay(const std::string& content) {
        log.clear();
        setSource(writeCapture("capture.log", content).string());
        EXPECT_EQ(start(), 1);
        const auto nulCount = std::count(content.begin(), content.end(), '\0');
        EXPECT_TRUE(log.waitForBytes(content.size() - static_cast<size_t>(nulCount)))
            << "the capture was not delivered in full";
        EXPECT_EQ(library.stop(), 1);
        return log.texts();
    }
};

TEST_F(PositionLibraryCapture, LinesAreDeliveredOneByOneWithTheirLineFeeds) {
    for (const char* chunking : {"", "lines"}) {
        SCOPED_TRACE(std::string("chunking \"") + chunking + "\"");
        setChunking(chunking);
        EXPECT_EQ(replay(capture), linesOf(capture));
    }
}

TEST_F(PositionLibraryCapture, FixedCutsAreAllOfTheirSizeButTheLast) {
    struct Case {
        const char* legend;
        size_t size;
    } const cases[] = {
        {"single bytes", 1},
        {"a size that does not divide the capture", 7},
        {"the capture's own size", capture.size()},
        {"larger than the capture", 65536},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.legend);
        setChunking("bytes:" + std::to_string(row.size));
        const std::vector<std::string> deliveries = replay(capture);
        ASSERT_FALSE(deliveries.empty());
        EXPECT_EQ(std::accumulate(deliveries.begin(), deliveries.end(), std::string()), capture);
        const std::vector<size_t> lengths = lengthsOf(deliveries);
        EXPECT_TRUE(std::all_of(lengths.begin(), lengths.end() - 1,
                                [&](size_t length) { return length == row.size; }));
        const size_t tail = capture.size() % row.size;
        EXPECT_EQ(lengths.back(), tail == 0 ? row.size : tail);
    }
}

TEST_F(PositionLibraryCapture, RandomCutsFollowTheirSeedWithinTheLongestCut) {
    struct Case {
        const char* legend;
        const char* seed;
        std::optional<std::string> longest;
        size_t expectedLongest;
    } const cases[] = {
        {"default longest cut", "1", std::nullopt, 120},
        {"short cuts", "42", "5", 5},
        {"seed 0", "0", "30", 30},
        {"largest seed", "4294967295", "30", 30},
        {"cuts of one byte only", "7", "1", 1},
    };
    std::string longCapture;
    for (int copy = 0; copy < 8; ++copy) {
        longCapture += capture + "\r\n";
    }
    for (const Case& row : cases) {
        SCOPED_TRACE(row.legend);
        setChunking(std::string("random:") + row.seed);
        setSetting("TORVEN_POSITION_CHUNK_MAX", row.longest);
        const std::vector<std::string> first = replay(longCapture);
        const std::vector<std::string> second = replay(longCapture);
        EXPECT_EQ(std::accumulate(first.begin(), first.end(), std::string()), longCapture);
        EXPECT_EQ(lengthsOf(first), lengthsOf(second)) << "the same seed cut differently";
        const std::vector<size_t> lengths = lengthsOf(first);
        EXPECT_LE(*std::max_element(lengths.begin(), lengths.end()), row.expectedLongest);
        EXPECT_GE(*std::min_element(lengths.begin(), lengths.end()), 1u);
        if (row.expectedLongest > 1) {
            // The last cut is what was left, whatever length was drawn for it.
            EXPECT_GT(std::set<size_t>(lengths.begin(), lengths.end() - 1).size(), 1u)
                << "random cuts that are all of one length";
        }
    }
}

TEST_F(PositionLibraryCapture, AnotherSeedCutsDifferently) {
    std::string longCapture;
    for (int copy = 0; copy < 8; ++copy) {
        longCapture += capture + "\r\n";
    }
    setChunking("random:1");
    const std::vector<size_t> one = lengthsOf(replay(longCapture));
    setChunking("random:2");
    const std::vector<size_t> two = lengthsOf(replay(longCapture));
    EXPECT_NE(one, two);
}

TEST_F(PositionLibraryCapture, NulBytesAreDroppedAndTheirLineKept) {
    const std::string withNul = std::string("$GPGSV,1,1,01,04,77,0\0" "48,42*40\r\n", 32) +
                                "$GPVTG,084.4,T,081.3,M,022.4,N,041.5,K*4A\r\n";
    EXPECT_EQ(replay(withNul), (std::vector<std::string>{
                                   "$GPGSV,1,1,01,04,77,048,42*40\r\n",
                                   "$GPVTG,084.4,T,081.3,M,022.4,N,041.5,K*4A\r\n",
                               }));
}

TEST_F(PositionLibraryCapture, ALineThatNeverEndsIsDeliveredInPieces) {
    const std::string endless(10000, 'x');
    EXPECT_EQ(lengthsOf(replay(endless + "\n")), (std::vector<size_t>{4096, 4096, 1809}));
}

TEST_F(PositionLibraryCapture, AnEmptyCaptureDeliversNothingAndStillStops) {
    setSource(writeCapture("empty.log", "").string());
    ASSERT_EQ(start(), 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(library.stop(), 1);
    EXPECT_TRUE(log.texts().empty());
}

// With the modem emulated, a receiver's text arrives as the modem's library would
// deliver it, cut as ever; the $PZXFI that waits for its GST at the end of the
// capture goes out all the same.
TEST_F(PositionLibraryCapture, WithTheModemEmulatedAReceiversTextArrivesAsTheModems) {
    const std::string receiver =
        "$GNGGA,123519.00,4807.03812,N,01131.00049,E,1,08,0.9,545.4,M,46.9,M,,*79\r\n"
        "$GNGSA,A,3,01,02,,,,,,,,,,,1.8,0.9,1.5,1*36\r\n"
        "$GNGSA,A,3,65,66,,,,,,,,,,,1.8,0.9,1.5,2*35\r\n"
        "$GNGST,123519.00,1.2,30.0,20.0,45.0,3.0,4.0,5.0*75\r\n"
        "$GNGGA,123520.00,4807.03812,N,01131.00049,E,1,08,0.9,545.4,M,46.9,M,,*73\r\n";
    const std::vector<std::string> expected = {
        "$GPGGA,123519.00,4807.03812,N,01131.00049,E,1,08,0.9,545.4,M,46.9,M,,*67\r\n",
        "$PZXFI,123519.000,4807.0381,N,01131.0005,E,545.4,4.50*6E\r\n",
        "$GPGSA,A,3,01,02,,,,,,,,,,,1.8,0.9,1.5,1*28\r\n",
        "$GNGST,123519.00,1.2,30.0,20.0,45.0,3.0,4.0,5.0*75\r\n",
        "$GPGGA,123520.00,4807.03812,N,01131.00049,E,1,08,0.9,545.4,M,46.9,M,,*6D\r\n",
        "$PZXFI,123520.000,4807.0381,N,01131.0005,E,545.4,4.50*64\r\n",
};
    setSetting("TORVEN_POSITION_EMULATE_MODEM", "on");
    setSource(writeCapture("receiver.log", receiver).string());
    ASSERT_EQ(start(), 1);
    EXPECT_TRUE(log.waitForCount(expected.size()));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(library.stop(), 1);
    EXPECT_EQ(log.texts(), expected);

    log.clear();
    setSetting("TORVEN_POSITION_EMULATE_MODEM", "yes");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(start(), 0);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("TORVEN_POSITION_EMULATE_MODEM=\"yes\": expected on or off"), std::string::npos)
        << trace;
    EXPECT_EQ(library.stop(), 0);
}

// Delivered once: the library stays started after the end and sends nothing more.
TEST_F(PositionLibraryCapture, TheCaptureIsDeliveredOnce) {
    setSource(writeCapture("capture.log", capture).string());
    ASSERT_EQ(start(), 1);
    ASSERT_TRUE(log.waitForBytes(capture.size()));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.joined(), capture);
    EXPECT_EQ(start(), 0) << "the library stopped by itself at the end of the capture";
    EXPECT_EQ(library.stop(), 1);
}

// The real captures hold binary lines, comments and NUL bytes: all of it reaches the
// callback, in order, less the NULs.
TEST_F(PositionLibraryCapture, RealCapturesArriveWhole) {
    const fs::path folderOfCaptures{TORVEN_NMEA_DIR};
    std::error_code error;
    if (!fs::is_directory(folderOfCaptures, error)) {
        GTEST_SKIP() << "no receiver captures in " << folderOfCaptures;
    }
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(folderOfCaptures, error)) {
        if (entry.path().extension() == ".log") {
            logs.push_back(entry.path());
        }
    }
    std::sort(logs.begin(), logs.end());
    ASSERT_FALSE(logs.empty());
    setChunking("random:2024");
    for (const fs::path& path : logs) {
        SCOPED_TRACE(path.filename().string());
        std::ifstream in(path, std::ios::binary);
        std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        content.erase(std::remove(content.begin(), content.end(), '\0'), content.end());
        log.clear();
        setSource(path.string());
        ASSERT_EQ(start(), 1);
        EXPECT_TRUE(log.waitForBytes(content.size()));
        EXPECT_EQ(library.stop(), 1);
        EXPECT_TRUE(log.joined() == content) << "the deliveries differ from the capture";
    }
}

}  // namespace
}  // namespace torven::testing
