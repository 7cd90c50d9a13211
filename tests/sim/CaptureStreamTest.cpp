// What a replay's feed makes of its capture's bytes before the position library
// reads them: text passed on whole, gzip inflated, anything else refused, damage
// said, and with a capture clock each delivery held until the next one is cut.
#include "capture/CaptureStream.h"

#include "NmeaText.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using sim::CaptureStream;
using torven::testing::nmeaSentence;
using Step = CaptureStream::Step;

torven::positionlib::ChunkSetting byLine() {
    torven::positionlib::ChunkSetting setting;
    setting.mode = torven::positionlib::ChunkMode::Lines;
    return setting;
}

std::string gzipped(const std::string& text) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A stream fed in pieces, and what it wrote.
struct Fed {
    std::string written;
    std::vector<Step> steps;
    bool finished = false;
    bool damaged = false;
    std::size_t deliveries = 0;
    std::uint64_t skipped = 0;
};

Fed feed(const std::string& bytes, std::size_t piece, sim::CaptureClock* clock = nullptr) {
    Fed fed;
    CaptureStream stream("capture", byLine(), clock, [&fed](std::string_view text) {
        fed.written.append(text);
        return true;
    });
    Step step = Step::More;
    for (std::size_t at = 0; at < bytes.size() && step == Step::More; at += piece) {
        step = stream.arrive(std::string_view(bytes).substr(at, piece), false, false);
        fed.steps.push_back(step);
    }
    if (step == Step::More) {
        step = stream.arrive({}, true, true);
        fed.steps.push_back(step);
    }
    if (step == Step::End) {
        fed.finished = stream.finish();
    }
    fed.damaged = stream.damaged();
    fed.deliveries = stream.deliveries();
    fed.skipped = stream.skippedBytes();
    return fed;
}

const std::string text = nmeaSentence("GPGGA,123000.00,,,,,0,00,99.9,,,,,,") +
                         nmeaSentence("GPVTG,,T,,M,,N,,K,N") + "not a sentence\n" +
                         nmeaSentence("PZXFI,123000.00,,,,,,");

TEST(CaptureStream, PassesTextOnWholeAndCountsItsDeliveriesHoweverItComes) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, text.size()}) {
        const Fed fed = feed(text, piece);
        EXPECT_EQ(fed.written, text) << "pieces of " << piece;
        EXPECT_TRUE(fed.finished);
        EXPECT_FALSE(fed.damaged);
        EXPECT_EQ(fed.deliveries, 4u);
    }
}

TEST(CaptureStream, InflatesGzipOfOneMemberOrMany) {
    const std::string twoMembers = gzipped(text.substr(0, 30)) + gzipped(text.substr(30));
    for (const std::string& packed : {gzipped(text), twoMembers}) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, packed.size()}) {
            const Fed fed = feed(packed, piece);
            EXPECT_EQ(fed.written, text) << "pieces of " << piece;
            EXPECT_FALSE(fed.damaged);
        }
    }
}

TEST(CaptureStream, SaysGzipDamagedOrCutShortAndReplaysWhatCameBefore) {
    const std::string packed = gzipped(text);
    std::string damaged = packed;
    damaged[damaged.size() / 2] ^= 0x55;
    damaged[damaged.size() / 2 + 1] ^= 0x55;
    const std::string cut = packed.substr(0, packed.size() - 6);
    for (const std::string& bad : {damaged, cut}) {
        const Fed fed = feed(bad, 4);
        EXPECT_TRUE(fed.damaged);
        EXPECT_EQ(fed.steps.back(), Step::End);
        EXPECT_TRUE(fed.finished);
    }
    // What a member cut short held before its end is the text's own start.
    const Fed fed = feed(cut, 4);
    EXPECT_FALSE(fed.written.empty());
    EXPECT_EQ(text.compare(0, fed.written.size(), fed.written), 0) << "a prefix of the text";
}

TEST(CaptureStream, RefusesWhatIsNeitherTextNorGzipWithNothingWritten) {
    const std::string binary = std::string("MZ\x90\0\x03\0\0\0", 8) + std::string(64, '\x01');
    const std::string packedBinary = gzipped(binary);
    // Judged by the first bytes that come, as a file's or a pipe's first read gives
    // them.
    for (const std::string& bytes : {binary, packedBinary}) {
        const Fed fed = feed(bytes, bytes.size());
        EXPECT_EQ(fed.steps.back(), Step::Refused);
        EXPECT_EQ(fed.written, "");
    }
}

// A receiver's binary protocol beside its NMEA: a frame of control bytes (with a
// line feed and a "$" inside, as binary has them), some between the lines, some
// before a sentence on its line.
const std::string frame = std::string("\xb5\x62\x01\x07\x5c\x00\n\x24\x00\x02\x03", 11);
const std::string mixedGga = nmeaSentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
const std::string mixedRmc = nmeaSentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");

TEST(CaptureStream, TakesTheNmeaLinesOutOfBinaryAndCountsWhatItLeftOut) {
    const struct {
        const char* legend;
        std::string bytes;
        std::string written;
        std::uint64_t skipped;
    } cases[] = {
        {"a log that starts with binary", frame + frame + "\n" + mixedGga + frame + "\r\n" + mixedRmc,
         mixedGga + mixedRmc, 2 * 11 + 1 + 11 + 2},
        {"binary before a sentence on its line", frame + frame + mixedGga + frame + mixedRmc, mixedGga + mixedRmc, 33},
        {"text alone", text, text, 0},
        {"a text log with noise in it: kept for the driver",
         mixedGga + "noise\x01\x02\x03\r\n" + mixedRmc, mixedGga + "noise\x01\x02\x03\r\n" + mixedRmc, 0},
        {"once binary has come first, bytes that are not ASCII are binary too",
         frame + mixedGga + "# Z\xc3\xbcrich\r\n" + mixedRmc, mixedGga + mixedRmc, 11 + 11},
        {"binary at the end, with no line end", frame + mixedGga + frame, mixedGga, 11 + 11},
    };
    // The first read, which tells text from anything else, holds the first frame.
    for (const auto& c : cases) {
        for (const std::size_t piece : {frame.size(), std::size_t{16}, c.bytes.size()}) {
            const Fed fed = feed(c.bytes, piece);
            EXPECT_EQ(fed.written, c.written) << c.legend << ", pieces of " << piece;
            EXPECT_EQ(fed.skipped, c.skipped) << c.legend << ", pieces of " << piece;
            EXPECT_TRUE(fed.finished) << c.legend;
        }
    }
    const Fed packed = feed(gzipped(frame + frame + mixedGga + mixedRmc), 5);
    EXPECT_EQ(packed.written, mixedGga + mixedRmc);
    EXPECT_EQ(packed.skipped, 22u);
}

TEST(CaptureStream, RefusesBinaryWithoutASentenceWhateverTextItHolds) {
    // Printable runs between binary that are no sentence: "$" with no "*", no "$",
    // no address, no checksum after the "*".
    const std::string cases[] = {
        frame + "$GPGGA,123519\n" + frame,
        frame + "$6*\n" + frame + "$,1*47\r\n" + "$GPGGA,1*4\n" + "$GPGGA,1*47 \n",
        frame + "GPGGA,123519*47\n" + frame + "plain words\n",
        std::string(5000, '\x01') + "\n",
    };
    // Judged by the first read, which holds the frame.
    for (const std::string& bytes : cases) {
        for (const std::size_t piece : {frame.size(), bytes.size()}) {
            const Fed fed = feed(bytes, piece);
            EXPECT_EQ(fed.steps.back(), Step::Refused);
            EXPECT_EQ(fed.written, "");
        }
    }
}

TEST(CaptureStream, WithACaptureClockHoldsEachDeliveryUntilTheNextIsCut) {
    sim::CaptureClock clock;
    std::string written;
    CaptureStream stream("capture", byLine(), &clock, [&written](std::string_view bytes) {
        written.append(bytes);
        return true;
    });
    const std::string rmc = nmeaSentence("GPRMC,123000.00,A,4807.038,N,01131.000,E,0.0,0.0,221226,,,A");
    const std::string gga = nmeaSentence("GPGGA,123001.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,");
    const std::string vtg = nmeaSentence("GPVTG,,T,,M,,N,,K,N");
    EXPECT_EQ(stream.arrive(rmc, false, false), Step::More);
    EXPECT_EQ(written, "") << "the first RMC is held with the next delivery not yet cut";
    EXPECT_EQ(stream.arrive(gga, false, false), Step::More);
    EXPECT_EQ(written, rmc);
    EXPECT_EQ(stream.arrive(vtg, false, false), Step::More);
    EXPECT_EQ(written, rmc + gga);
    // A stream that pauses lets its last delivery go.
    EXPECT_EQ(stream.waitLimitMs(), 200);
    EXPECT_TRUE(stream.timedOut());
    EXPECT_EQ(written, rmc + gga + vtg);
    EXPECT_EQ(stream.arrive({}, true, true), Step::End);
    EXPECT_TRUE(stream.finish());
    EXPECT_EQ(written, rmc + gga + vtg);
    EXPECT_EQ(stream.deliveries(), 3u);
}

}  // namespace
