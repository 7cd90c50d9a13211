#include "nmea/FixRecord.h"

#include "AllocationFaults.h"
#include "NmeaText.h"
#include "RecordValues.h"
#include "driver/Tracing.h"

#include <standin/TraceControl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torven {
namespace {

using testing::degrees;
using testing::RecordValues;

const std::wstring gga = L"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
const std::wstring vtg = L"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48\r\n";
const std::wstring rmc =
    L"$GPRMC,081836,A,3751.65,S,14507.36,E,000.0,360.0,130998,011.3,E*62\r\n";
const std::wstring zda = L"$GPZDA,202640.000,13,04,2015,,*54\r\n";

// Text of the stand-in's ANSI code page, one byte a character, framed as its bytes
// as the sentence callback gives it or as wide text.
SentenceKind deliver(FixRecord& record, const std::wstring& text, bool asBytes,
                     SentenceSink* sink = nullptr) {
    if (!asBytes) {
        return record.extractSentences(text, sink);
    }
    std::string bytes;
    for (const wchar_t c : text) {
        bytes += static_cast<char>(c);
    }
    return record.extractSentences(std::string_view(bytes), sink);
}

// Bytes of the stand-in's ANSI code page as wide text, a character a byte.
std::wstring widened(std::string_view bytes) {
    std::wstring wide;
    for (const char c : bytes) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    return wide;
}

// The held-over start.
std::wstring heldOver(const FixRecord& record) { return widened(record.pendingText()); }

TEST(VerifyChecksum, Cases) {
    const struct {
        const char* legend;
        const wchar_t* sentence;
        bool passes;
    } cases[] = {
        {"upper-case digits", L"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48\r", true},
        {"without the carriage return", L"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48", true},
        {"upper-case hexadecimal letters", L"$GPGLL,4916.45,N,12311.12,W,225444,A,*1D", true},
        {"lower-case hexadecimal letters", L"$GPGLL,4916.45,N,12311.12,W,225444,A,*1d", true},
        {"white space around the digits", L"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K* \t48 \r",
         true},
        {"a wrong value", L"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*49\r", false},
        // Its sum is 0x0F: a checker that took "F" for the sum would pass it.
        {"one digit", L"$GPGLL,4916.45,N,12311.12,E,225444,A,*F\r", false},
        {"the same sum in two digits", L"$GPGLL,4916.45,N,12311.12,E,225444,A,*0F\r", true},
        {"three digits", L"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*048\r", false},
        {"no digits", L"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*\r", false},
        {"no star", L"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K\r", false},
        {"digits that are not hexadecimal", L"$GPGGA*5G", false},
        {"a sign is no digit", L"$GPGGA*+6", false},
        {"an earlier star counts in the sum", L"$GPGGA,12*3,4807.038,N*30", true},
        {"the dollar sign is never summed", L"GPGGA*56", false},
        {"a lone dollar sign", L"$", false},
        {"empty", L"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(verifyChecksum(c.sentence), c.passes);
    }
}

TEST(ParseSentence, RecognisesOnlyTheGpsTalkerAndTheModemSentence) {
    const struct {
        const char* legend;
        const wchar_t* sentence;
        SentenceKind kind;
    } cases[] = {
        {"GGA", L"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r",
         SentenceKind::GGA},
        {"GSV is recognised", L"$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74",
         SentenceKind::GSV},
        {"another talker", L"$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*59",
         SentenceKind::NoSentence},
        {"a lower-case tag", L"$gpgga,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*67",
         SentenceKind::NoSentence},
        {"a longer tag", L"$GPGGAX,123519,4807.038,N*7F", SentenceKind::NoSentence},
        {"no comma", L"$GPGGA*56", SentenceKind::NoSentence},
        {"an unknown kind", L"$GPZDA,202640.000,13,04,2015,,*54", SentenceKind::NoSentence},
        {"a bad checksum", L"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*46",
         SentenceKind::NoSentence},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        FixRecord record;
        const RecordValues before = testing::valuesOf(record);
        EXPECT_EQ(record.parseSentence(c.sentence), c.kind);
        if (c.kind != SentenceKind::GGA) {
            testing::expectSameValues(before, testing::valuesOf(record));
        }
    }
}

struct FramingCase {
    const char* legend;
    std::vector<std::wstring> deliveries;
    SentenceKind lastResult;
    double latitude;   // what the record holds afterwards
    double trueCourse;
    std::wstring pendingText;
};

TEST(ExtractSentences, Framing) {
    const double ggaLatitude = degrees(48, 7.038);
    const double rmcLatitude = -degrees(37, 51.65);
    const FramingCase cases[] = {
        {"one sentence", {gga}, SentenceKind::GGA, ggaLatitude, NoValue, L""},
        {"a sentence waits for its line feed",
         {gga.substr(0, 30)},
         SentenceKind::NoSentence,
         NoValue,
         NoValue,
         gga.substr(0, 30)},
        {"a later delivery brings the line feed",
         {gga.substr(0, 30), gga.substr(30)},
         SentenceKind::GGA,
         ggaLatitude,
         NoValue,
         L""},
        {"a line feed alone closes the sentence",
         {gga.substr(0, gga.size() - 1), L"\n"},
         SentenceKind::GGA,
         ggaLatitude,
         NoValue,
         L""},
        {"a new sentence after held text drops the held text and is taken",
         {gga.substr(0, 30), vtg},
         SentenceKind::VTG,
         NoValue,
         54.7,
         L""},
        {"a sentence cut short in the same delivery as the next is dropped",
         {gga.substr(0, 30) + vtg},
         SentenceKind::VTG,
         NoValue,
         54.7,
         L""},
        {"a sentence cut short after its checksum is dropped too",
         {gga.substr(0, gga.size() - 2) + vtg},
         SentenceKind::VTG,
         NoValue,
         54.7,
         L""},
        {"a dropped sentence does not give the result",
         {gga + rmc.substr(0, 30) + L"$GPV"},
         SentenceKind::GGA,
         ggaLatitude,
         NoValue,
         L"$GPV"},
        {"a lone carriage return ends a sentence once the next begins",
         {gga.substr(0, gga.size() - 1) + rmc.substr(0, rmc.size() - 1)},
         SentenceKind::GGA,
         ggaLatitude,
         NoValue,
         rmc.substr(0, rmc.size() - 1)},
        {"carriage returns alone, each sentence in its own delivery",
         {gga.substr(0, gga.size() - 1), rmc.substr(0, rmc.size() - 1), L"$"},
         SentenceKind::RMC,
         rmcLatitude,
         360.0,
         L"$"},
        {"carriage returns alone, the next start cut from its sentence",
         {gga.substr(0, gga.size() - 1) + L"$GP", L"RMC"},
         SentenceKind::NoSentence,
         ggaLatitude,
         NoValue,
         L"$GPRMC"},
        {"two dollar signs: the first is an empty sentence, dropped",
         {L"$" + vtg},
         SentenceKind::VTG,
         NoValue,
         54.7,
         L""},
        {"the last sentence gives the result", {gga + rmc}, SentenceKind::RMC, rmcLatitude, 360.0,
         L""},
        {"an unknown last sentence gives no result, the earlier one is stored",
         {gga + zda},
         SentenceKind::NoSentence,
         ggaLatitude,
         NoValue,
         L""},
        {"text before the dollar sign is dropped", {L"\x01garbage\r\n" + vtg}, SentenceKind::VTG,
         NoValue, 54.7, L""},
        {"an empty delivery changes nothing",
         {gga.substr(0, 30), L""},
         SentenceKind::NoSentence,
         NoValue,
         NoValue,
         gga.substr(0, 30)},
        {"text without a dollar sign after the last sentence is dropped",
         {gga + L"tail"},
         SentenceKind::GGA,
         ggaLatitude,
         NoValue,
         L""},
        {"a new start after the last sentence is held", {gga + L"$GPV"}, SentenceKind::GGA,
         ggaLatitude, NoValue, L"$GPV"},
        {"line feeds without carriage returns",
         {L"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48\n"},
         SentenceKind::VTG,
         NoValue,
         54.7,
         L""},
        {"a lone dollar sign before a line feed is a sentence of its own",
         {L"$\n" + vtg},
         SentenceKind::VTG,
         NoValue,
         54.7,
         L""},
    };
    // Framed as wide text, and on the 8-bit text the callback would have widened:
    // the same either way, the start held over as bytes in the second.
    for (const bool asBytes : {false, true}) {
        for (const FramingCase& c : cases) {
            SCOPED_TRACE(std::string(c.legend) + (asBytes ? ", as bytes" : ""));
            FixRecord record;
            SentenceKind result = SentenceKind::NoSentence;
            for (const std::wstring& delivery : c.deliveries) {
                result = deliver(record, delivery, asBytes);
            }
            EXPECT_EQ(result, c.lastResult);
            EXPECT_TRUE(testing::sameBits(record.latitude, c.latitude)) << record.latitude;
            EXPECT_TRUE(testing::sameBits(record.trueCourse, c.trueCourse)) << record.trueCourse;
            EXPECT_EQ(heldOver(record), c.pendingText);
        }
    }
}

// Wide text is framed as its bytes: every way of giving three pieces of a stream,
// each as wide text or as bytes, frames it alike, a sentence that is not ASCII
// (summed and parsed on its bytes) among them.
TEST(ExtractSentences, BytesAndWideTextInTurn) {
    const std::wstring latin =
        widened(testing::nmeaSentence("GPVTG,054.7,T,034.4,M,012.5,N,010.2,K,\xE9"));
    const std::wstring stream = gga + vtg.substr(0, 9) + L"$" + latin + rmc + L"$" + vtg;
    {
        FixRecord record;
        ASSERT_EQ(deliver(record, latin, false), SentenceKind::VTG);
        ASSERT_EQ(record.speedKnots, 12.5);
    }
    for (std::size_t first = 1; first + 1 < stream.size(); first += 3) {
        for (std::size_t second = first + 1; second < stream.size(); second += 5) {
            const std::wstring pieces[] = {stream.substr(0, first),
                                           stream.substr(first, second - first),
                                           stream.substr(second)};
            FixRecord wide;
            SentenceKind wideResults[3];
            std::wstring wideHeld[3];
            for (int i = 0; i < 3; ++i) {
                wideResults[i] = wide.extractSentences(pieces[i]);
                wideHeld[i] = heldOver(wide);
            }
            for (unsigned ways = 1; ways < 8; ++ways) {
                SCOPED_TRACE(::testing::Message() << "cut at " << first << " and " << second
                                                  << ", as bytes: " << ways);
                FixRecord record;
                for (int i = 0; i < 3; ++i) {
                    EXPECT_EQ(deliver(record, pieces[i], (ways >> i & 1) != 0), wideResults[i]);
                    EXPECT_EQ(heldOver(record), wideHeld[i]);
                }
                EXPECT_TRUE(testing::sameBits(record.latitude, wide.latitude));
                EXPECT_TRUE(testing::sameBits(record.trueCourse, wide.trueCourse));
                EXPECT_TRUE(testing::sameBits(record.speedKnots, wide.speedKnots));
            }
        }
    }
}

// What a sink is told: every sentence parsed into the record, in order, with the
// values as its own parse left them; not a GSV, a bad checksum or a sentence cut
// off, and a held-over sentence once its line feed comes.
TEST(ExtractSentences, TellsTheSinkOfEachSentenceParsed) {
    struct Told {
        SentenceKind kind;
        double latitude;
        double trueCourse;
    };
    struct Recorder final : SentenceSink {
        std::vector<Told> told;
        void parsed(SentenceKind kind, const FixValues& values) noexcept override {
            told.push_back({kind, values.latitude, values.trueCourse});
        }
    };
    const std::wstring gsv = L"$GPGSV,1,1,01,07,79,048,42*4B\r\n";
    std::wstring badVtg = vtg;
    badVtg[8] = L'9';
    FixRecord record;
    Recorder sink;
    record.extractSentences(gga + gsv + badVtg + rmc.substr(0, 30) + vtg + rmc.substr(0, 20), &sink);
    record.extractSentences(rmc.substr(20), &sink);
    ASSERT_EQ(sink.told.size(), 3u);
    EXPECT_EQ(sink.told[0].kind, SentenceKind::GGA);
    EXPECT_EQ(sink.told[0].latitude, degrees(48, 7.038));
    EXPECT_TRUE(testing::sameBits(sink.told[0].trueCourse, NoValue));
    EXPECT_EQ(sink.told[1].kind, SentenceKind::VTG);
    EXPECT_EQ(sink.told[1].trueCourse, 54.7);
    EXPECT_EQ(sink.told[2].kind, SentenceKind::RMC);
    EXPECT_EQ(sink.told[2].latitude, -degrees(37, 51.65));
}

// The bound on held-over text is the same whether it comes as bytes or as wide text.
TEST(ExtractSentences, HeldTextStaysBoundedWhenNoLineFeedComes) {
    for (const bool asBytes : {false, true}) {
        SCOPED_TRACE(asBytes ? "as bytes" : "as wide text");
        FixRecord record;
        const std::wstring chunk(100, L'A');
        ASSERT_EQ(deliver(record, L"$", asBytes), SentenceKind::NoSentence);
        for (int i = 0; i < 10000; ++i) {
            deliver(record, chunk, asBytes);
            ASSERT_LE(heldOver(record).size(), FixRecord::pendingTextLimit) << "delivery " << i;
        }
        // The rest of the endless sentence is dropped up to the next start.
        EXPECT_EQ(deliver(record, L"AAAA\r\n" + vtg, asBytes), SentenceKind::VTG);
        EXPECT_EQ(record.trueCourse, 54.7);
        EXPECT_TRUE(heldOver(record).empty());
    }
}

TEST(ExtractSentences, OverlongHeldTextResumesAtItsNextStart) {
    for (const bool asBytes : {false, true}) {
        SCOPED_TRACE(asBytes ? "as bytes" : "as wide text");
        FixRecord record;
        const std::wstring runaway = L"$" + std::wstring(FixRecord::pendingTextLimit + 10, L'A');
        deliver(record, runaway + vtg.substr(0, 20), asBytes);
        EXPECT_EQ(heldOver(record), vtg.substr(0, 20));
        EXPECT_EQ(deliver(record, vtg.substr(20), asBytes), SentenceKind::VTG);
    }
}

TEST(ExtractSentences, HeldTextAtTheLimitIsKept) {
    for (const bool asBytes : {false, true}) {
        SCOPED_TRACE(asBytes ? "as bytes" : "as wide text");
        FixRecord record;
        const std::wstring start = L"$" + std::wstring(FixRecord::pendingTextLimit - 1, L'A');
        deliver(record, start, asBytes);
        EXPECT_EQ(heldOver(record).size(), FixRecord::pendingTextLimit);
        deliver(record, L"A", asBytes);
        EXPECT_TRUE(heldOver(record).empty());
    }
}

// A sentence held over as bytes whose end comes in a delivery too long to add to
// them is still completed, and the next start in it still bounded.
TEST(ExtractSentences, HeldBytesEndedByALongDelivery) {
    FixRecord record;
    deliver(record, vtg.substr(0, 20), true);
    ASSERT_EQ(heldOver(record).size(), 20u);
    const std::wstring rest =
        vtg.substr(20) + L"$" + std::wstring(FixRecord::pendingTextLimit + 10, L'A');
    EXPECT_EQ(deliver(record, rest, true), SentenceKind::VTG);
    EXPECT_EQ(record.trueCourse, 54.7);
    EXPECT_TRUE(heldOver(record).empty());
    // And a start of just under the bound after one held is kept.
    deliver(record, L"$GP", true);
    deliver(record, std::wstring(FixRecord::pendingTextLimit - 3, L'A'), true);
    EXPECT_EQ(heldOver(record).size(), FixRecord::pendingTextLimit);
}

TEST(ExtractSentences, AWholeLongSentenceIsStillFramed) {
    // The bound is on held-over text only: a delivery may bring any length whole.
    FixRecord record;
    const std::wstring padded =
        L"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K" + std::wstring(5000, L',') + L"*48\r\n";
    EXPECT_EQ(record.extractSentences(padded), SentenceKind::VTG);
    EXPECT_EQ(record.trueCourse, 54.7);
}

// The room a delivery is copied into keeps what earlier deliveries left past the
// held-over start; none of it may end a sentence.
TEST(ExtractSentences, WhatIsLeftInTheRoomPastADeliveryEndsNothing) {
    for (const bool asBytes : {false, true}) {
        SCOPED_TRACE(asBytes ? "as bytes" : "as wide text");
        FixRecord record;
        deliver(record, std::wstring(40, L'\n') + L"$\n$\n$\n$$$$\n\n", asBytes);
        ASSERT_TRUE(heldOver(record).empty());
        for (const std::wstring& piece : {vtg.substr(0, 1), vtg.substr(1, 2), vtg.substr(3, 30)}) {
            EXPECT_EQ(deliver(record, piece, asBytes), SentenceKind::NoSentence);
        }
        EXPECT_EQ(heldOver(record), vtg.substr(0, 33));
        EXPECT_EQ(deliver(record, vtg.substr(33), asBytes), SentenceKind::VTG);
        EXPECT_EQ(record.trueCourse, 54.7);
    }
}

// A delivery far longer than any before is framed whole; the room it took is given
// back, and the start it leaves held over is kept.
TEST(ExtractSentences, TheStartLeftByAVeryLongDeliveryIsKept) {
    FixRecord record;
    const std::wstring start = vtg.substr(0, 25);
    deliver(record, std::wstring(100 * 1024, L'x') + gga + start, true);
    EXPECT_EQ(record.latitude, degrees(48, 7.038));
    EXPECT_EQ(heldOver(record), start);
    EXPECT_EQ(deliver(record, vtg.substr(25), true), SentenceKind::VTG);
    EXPECT_EQ(record.trueCourse, 54.7);
}

// Without memory for a delivery longer than the room, the delivery and the start
// held over are lost; framing picks up at the next "$".
TEST(ExtractSentences, ADeliveryWithoutRoomIsDroppedWithWhatWasHeld) {
    FixRecord record;
    deliver(record, vtg.substr(0, 8), true);
    const std::wstring wide = vtg.substr(8) + gga;
    const std::string longer(wide.begin(), wide.end());
    testing::failAllocation(1);
    EXPECT_EQ(record.extractSentences(std::string_view(longer)), SentenceKind::NoSentence);
    EXPECT_TRUE(testing::disarmAllocationFailure()) << "the delivery needed no more room";
    EXPECT_TRUE(heldOver(record).empty());
    EXPECT_TRUE(testing::sameBits(record.trueCourse, NoValue));
    EXPECT_EQ(deliver(record, L"*48\r\n" + rmc, true), SentenceKind::RMC);
    EXPECT_TRUE(testing::sameBits(record.trueCourse, 360.0));
}

class SentenceTracing : public ::testing::Test {
protected:
    void SetUp() override {
        registerTracing();
        ASSERT_EQ(standin::enableTraceProvider(traceControlGuid, TRACE_LEVEL_INFORMATION,
                                               traceFlagDriver),
                  static_cast<ULONG>(ERROR_SUCCESS));
        standin::takeTraceRecords();
    }
    void TearDown() override {
        standin::disableTraceProvider(traceControlGuid);
        unregisterTracing();
        standin::takeTraceRecords();
    }
};

std::wstring wideArgument(const std::vector<BYTE>& bytes) {
    std::wstring text(bytes.size() / sizeof(WCHAR), L'\0');
    std::memcpy(text.data(), bytes.data(), bytes.size());
    return text;
}

LONG longArgument(const std::vector<BYTE>& bytes) {
    LONG value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

TEST_F(SentenceTracing, EverySentenceAndEveryChecksumMismatchIsTraced) {
    FixRecord record;
    record.extractSentences(L"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*49\r\n" + vtg);

    const auto records = standin::takeTraceRecords();
    ASSERT_EQ(records.size(), 3u);
    const GUID& parsing = traceMessageGuid(TraceUnit::SentenceParsing);
    for (const auto& message : records) {
        EXPECT_TRUE(message.messageGuid == parsing);
    }
    EXPECT_EQ(records[0].messageNumber, 10);
    ASSERT_EQ(records[0].arguments.size(), 1u);
    EXPECT_EQ(wideArgument(records[0].arguments[0]),
              std::wstring(L"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*49\r") + L'\0');

    EXPECT_EQ(records[1].messageNumber, 11);
    ASSERT_EQ(records[1].arguments.size(), 2u);
    EXPECT_EQ(longArgument(records[1].arguments[0]), 0x48) << "computed";
    EXPECT_EQ(longArgument(records[1].arguments[1]), 0x49) << "received";

    EXPECT_EQ(records[2].messageNumber, 10);
}

// Text that a new "$" cuts off is no sentence: it is traced as dropped, and only
// what follows is traced as a sentence seen.
TEST_F(SentenceTracing, AnUnfinishedSentenceIsTracedWhereTheNextBegins) {
    FixRecord record;
    record.extractSentences(L"$GPGGA,1235");
    EXPECT_TRUE(standin::takeTraceRecords().empty()) << "held text is not dropped yet";
    EXPECT_EQ(record.extractSentences(vtg), SentenceKind::VTG);

    const auto records = standin::takeTraceRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].messageNumber, 14);
    ASSERT_EQ(records[0].arguments.size(), 1u);
    EXPECT_EQ(wideArgument(records[0].arguments[0]), std::wstring(L"$GPGGA,1235") + L'\0');
    EXPECT_EQ(records[1].messageNumber, 10);
    ASSERT_EQ(records[1].arguments.size(), 1u);
    EXPECT_EQ(wideArgument(records[1].arguments[0]), vtg.substr(0, vtg.size() - 1) + L'\0');
}

}  // namespace
}  // namespace torven
