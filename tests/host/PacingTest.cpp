// Replay at the receiver's pace: the wait before a sentence is the step of the UTC
// time it carries from the previous timed sentence.
#include "PositionLibraryFixture.h"

#include <thread>

namespace torven::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Generous above, since a sanitized build is slow to wake; never short below.
constexpr milliseconds lateBy{400};

milliseconds gapBetween(const Delivery& earlier, const Delivery& later) {
    return duration_cast<milliseconds>(later.arrival - earlier.arrival);
}

using PositionLibraryPacing = PositionLibraryTest;

TEST_F(PositionLibraryPacing, WaitsTheStepBetweenSentenceTimes) {
    struct Case {
        const char* legend;
        const char* first;
        const char* second;
        milliseconds pause;
    } const cases[] = {
        {"same epoch", "$GPGGA,120000.000,,,,,0,00,99.99,,,,,,*00\r\n",
         "$GPRMC,120000.000,V,,,,,,,010124,,,N*00\r\n", milliseconds(0)},
        {"a step within the second", "$GPGGA,120000.000,,,,,0,00,99.99,,,,,,*00\r\n",
         "$GPGGA,120000.250,,,,,0,00,99.99,,,,,,*00\r\n", milliseconds(250)},
        {"one-digit fraction", "$GPRMC,120000.1,V,,,,,,,010124,,,N*00\r\n",
         "$GPRMC,120000.4,V,,,,,,,010124,,,N*00\r\n", milliseconds(300)},
        {"the time of GLL is its fifth field", "$GPGLL,4807.038,N,01131.000,E,120000.00,A*00\r\n",
         "$GPGLL,4807.038,N,01131.000,E,120000.20,A*00\r\n", milliseconds(200)},
        {"the modem's own sentence", "$PZXFI,120000.000,4807.038,N,01131.000,E,545.4,12.5*00\r\n",
         "$PZXFI,120000.200,4807.038,N,01131.000,E,545.4,12.5*00\r\n", milliseconds(200)},
        {"another talker", "$GNGGA,120000.000,,,,,0,00,99.99,,,,,,*00\r\n",
         "$GNGGA,120000.200,,,,,0,00,99.99,,,,,,*00\r\n", milliseconds(200)},
        {"over midnight", "$GPGGA,235959.900,,,,,0,00,99.99,,,,,,*00\r\n",
         "$GPGGA,000000.100,,,,,0,00,99.99,,,,,,*00\r\n", milliseconds(200)},
        {"back in time", "$GPGGA,120001.000,,,,,0,00,99.99,,,,,,*00\r\n",
         "$GPGGA,120000.000,,,,,0,00,99.99,,,,,,*00\r\n", milliseconds(0)},
        {"a sentence without a time", "$GPGGA,120000.000,,,,,0,00,99.99,,,,,,*00\r\n",
         "$GPVTG,084.4,T,081.3,M,022.4,N,041.5,K*00\r\n", milliseconds(0)},
        {"a time field that is no time", "$GPGGA,120000.000,,,,,0,00,99.99,,,,,,*00\r\n",
         "$GPGGA,129900.000,,,,,0,00,99.99,,,,,,*00\r\n", milliseconds(0)},
        {"an empty time field", "$GPGGA,120000.000,,,,,0,00,99.99,,,,,,*00\r\n",
         "$GPGGA,,,,,,0,00,99.99,,,,,,*00\r\n", milliseconds(0)},
    };
    setSetting("TORVEN_POSITION_PACE", "realtime");
    for (const Case& row : cases) {
        SCOPED_TRACE(row.legend);
        log.clear();
        setSource(writeCapture("paced.log", std::string(row.first) + row.second).string());
        ASSERT_EQ(start(), 1);
        EXPECT_TRUE(log.waitForCount(2));
        EXPECT_EQ(library.stop(), 1);
        const std::vector<Delivery> deliveries = log.deliveries();
        ASSERT_EQ(deliveries.size(), 2u);
        const milliseconds gap = gapBetween(deliveries[0], deliveries[1]);
        EXPECT_GE(gap, row.pause);
        EXPECT_LT(gap, row.pause + lateBy);
    }
}

// Cuts wholly inside the first sentence come at once; the cut that holds the end of
// the first and the start of the second waits with the second.
TEST_F(PositionLibraryPacing, CutsAfterAPauseWaitWithIt) {
    const std::string before = "$GPGGA,120000.000,,,,,0,00,99.99,,,,,,*00\r\n";
    const std::string after = "$GPGGA,120000.300,,,,,0,00,99.99,,,,,,*00\r\n";
    constexpr size_t cut = 10;
    ASSERT_NE(before.size() % cut, 0u) << "no cut straddles the two sentences";
    const size_t straddling = before.size() / cut;
    setSetting("TORVEN_POSITION_PACE", "realtime");
    setChunking("bytes:" + std::to_string(cut));
    setSource(writeCapture("paced.log", before + after).string());
    const Clock::time_point started = Clock::now();
    ASSERT_EQ(start(), 1);
    ASSERT_TRUE(log.waitForBytes(before.size() + after.size()));
    EXPECT_EQ(library.stop(), 1);
    const std::vector<Delivery> deliveries = log.deliveries();
    for (size_t index = 0; index < deliveries.size(); ++index) {
        SCOPED_TRACE("cut " + std::to_string(index) + " \"" + deliveries[index].text + "\"");
        const auto at = duration_cast<milliseconds>(deliveries[index].arrival - started);
        if (index < straddling) {
            EXPECT_LT(at, milliseconds(300));
        } else {
            EXPECT_GE(at, milliseconds(300));
        }
    }
}

TEST_F(PositionLibraryPacing, FastReplayDoesNotWait) {
    setSource(writeCapture("fast.log",
                           "$GPGGA,120000.000,,,,,0,00,99.99,,,,,,*00\r\n"
                           "$GPGGA,120001.000,,,,,0,00,99.99,,,,,,*00\r\n")
                  .string());
    for (const char* pace : {"", "fast"}) {
        SCOPED_TRACE(std::string("pace \"") + pace + "\"");
        setSetting("TORVEN_POSITION_PACE", pace);
        log.clear();
        ASSERT_EQ(start(), 1);
        EXPECT_TRUE(log.waitForCount(2));
        EXPECT_EQ(library.stop(), 1);
        const std::vector<Delivery> deliveries = log.deliveries();
        ASSERT_EQ(deliveries.size(), 2u);
        EXPECT_LT(gapBetween(deliveries[0], deliveries[1]), lateBy);
    }
}

// A capture with an hour's gap: the stop does not wait out the pause.
TEST_F(PositionLibraryPacing, StopInterruptsAPause) {
    setSetting("TORVEN_POSITION_PACE", "realtime");
    setSource(writeCapture("gap.log",
                           "$GPGGA,120000.000,,,,,0,00,99.99,,,,,,*00\r\n"
                           "$GPGGA,130000.000,,,,,0,00,99.99,,,,,,*00\r\n")
                  .string());
    ASSERT_EQ(start(), 1);
    ASSERT_TRUE(log.waitForCount(1));
    const Clock::time_point stopping = Clock::now();
    EXPECT_EQ(library.stop(), 1);
    EXPECT_LT(Clock::now() - stopping, lateBy);
    EXPECT_EQ(log.deliveries().size(), 1u);
}

}  // namespace
}  // namespace torven::testing
