// An ordinary receiver's text turned into the modem's: which sentences come out, as
// which talker, and the $PZXFI made from each GGA.
#include "positionlib/ModemEmulation.h"

#include "NmeaText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace torven::positionlib {
namespace {

// The tests' own framing, so that a wrong checksum in the converter shows.
using torven::testing::nmeaSentence;

std::string framedAll(const std::vector<std::string>& bodies) {
    std::string text;
    for (const std::string& body : bodies) {
        text += nmeaSentence(body);
    }
    return text;
}

std::string convert(const std::string& input) {
    ModemEmulation emulation;
    std::string out;
    emulation.push(input, out);
    emulation.finish(out);
    return out;
}

const std::string ggaFix = "GNGGA,123519.00,4807.03812,N,01131.00049,E,1,08,0.9,545.4,M,46.9,M,,";
const std::string gpGgaFix = "GPGGA,123519.00,4807.03812,N,01131.00049,E,1,08,0.9,545.4,M,46.9,M,,";
// HDOP 0.9 times 5 m.
const std::string fixFromHdop = "PZXFI,123519.000,4807.0381,N,01131.0005,E,545.4,4.50";
// The root of 3 m squared and 4 m squared.
const std::string fixFromGst = "PZXFI,123519.000,4807.0381,N,01131.0005,E,545.4,5.00";
const std::string gst = "GNGST,123519.00,1.2,30.0,20.0,45.0,3.0,4.0,5.0";

TEST(ModemEmulation, TurnsAReceiversSentencesIntoTheModems) {
    struct Case {
        const char* legend;
        std::vector<std::string> in;
        std::vector<std::string> out;
    } const cases[] = {
        {"another talker becomes GP, and its GGA gives a $PZXFI with HDOP times 5 m",
         {ggaFix, "GNRMC,123519.00,A,4807.03812,N,01131.00049,E,022.4,084.4,230394,003.1,W,A",
          "GNVTG,084.4,T,081.3,M,022.4,N,041.5,K,A", "GNGLL,4807.03812,N,01131.00049,E,123519.00,A,A"},
         {gpGgaFix, fixFromHdop,
          "GPRMC,123519.00,A,4807.03812,N,01131.00049,E,022.4,084.4,230394,003.1,W,A",
          "GPVTG,084.4,T,081.3,M,022.4,N,041.5,K,A", "GPGLL,4807.03812,N,01131.00049,E,123519.00,A,A"}},
        {"a GGA without a fix gives a $PZXFI with empty position",
         {"GNGGA,123520.00,,,,,0,00,99.99,,,,,,"},
         {"GPGGA,123520.00,,,,,0,00,99.99,,,,,,", "PZXFI,123520.000,,,,,,"}},
        {"quality 0 with a position is no fix either",
         {"GPGGA,123520,4807.038,N,01131.000,E,0,00,,,M,,M,,"},
         {"GPGGA,123520,4807.038,N,01131.000,E,0,00,,,M,,M,,", "PZXFI,123520.000,,,,,,"}},
        {"a GST of the GGA's time gives the radius, and the $PZXFI waits for it",
         {"GNGST,123518.00,1.2,30.0,20.0,45.0,9.0,9.0,5.0", ggaFix, "GNGSA,A,3,01,02,,,,,,,,,,,1.8,0.9,1.5,1", gst},
         {"GNGST,123518.00,1.2,30.0,20.0,45.0,9.0,9.0,5.0", gpGgaFix,
          "GPGSA,A,3,01,02,,,,,,,,,,,1.8,0.9,1.5,1", gst, fixFromGst}},
        {"a GST sent before its GGA",
         {gst, ggaFix},
         {gst, gpGgaFix, fixFromGst}},
        {"an epoch whose GST does not come: HDOP, once a sentence of another time comes",
         {gst, "GNGGA,123519.00,4807.03812,N,01131.00049,E,1,08,0.9,545.4,M,46.9,M,,",
          "GNRMC,123519.00,V,,,,,,,230394,,,N", "GNGGA,123521.00,,,,,0,00,99.99,,,,,,"},
         {gst, gpGgaFix, fixFromGst, "GPRMC,123519.00,V,,,,,,,230394,,,N",
          "GPGGA,123521.00,,,,,0,00,99.99,,,,,,", "PZXFI,123521.000,,,,,,"}},
        {"a GST without the latitude and longitude errors: HDOP",
         {"GNGST,123519.00,1.2,,,,,,", ggaFix},
         {"GNGST,123519.00,1.2,,,,,,", gpGgaFix, fixFromHdop}},
        {"minutes that round to 60 carry into the degrees; the hemispheres stay",
         {"GNGGA,123519.00,4807.99996,S,01159.99996,W,1,08,1.2,-5.0,M,46.9,M,,"},
         {"GPGGA,123519.00,4807.99996,S,01159.99996,W,1,08,1.2,-5.0,M,46.9,M,,",
          "PZXFI,123519.000,4808.0000,S,01200.0000,W,-5.0,6.00"}},
        {"a fix without HDOP or GST has no radius",
         {"GPGGA,123519.5,4807.038,N,01131.000,E,1,08,,545.4,M,46.9,M,,"},
         {"GPGGA,123519.5,4807.038,N,01131.000,E,1,08,,545.4,M,46.9,M,,",
          "PZXFI,123519.500,4807.0380,N,01131.0000,E,545.4,"}},
        {"of a run of GSA sentences the first goes when none is GP's",
         {"GNGSA,A,3,01,02,,,,,,,,,,,1.8,0.9,1.5,1", "GNGSA,A,3,65,66,,,,,,,,,,,1.8,0.9,1.5,2"},
         {"GPGSA,A,3,01,02,,,,,,,,,,,1.8,0.9,1.5,1"}},
        {"of a run of GSA sentences the GP one goes",
         {"GLGSA,A,3,65,66,,,,,,,,,,,1.8,0.9,1.5", "GPGSA,A,3,01,02,,,,,,,,,,,1.8,0.9,1.5"},
         {"GPGSA,A,3,01,02,,,,,,,,,,,1.8,0.9,1.5"}},
        {"of a run of GSV sets the GP set goes whole",
         {"GLGSV,1,1,02,65,10,100,30,66,20,200,35",
          "GPGSV,2,1,05,01,10,100,30,02,20,200,35,03,30,300,40,04,40,40,45", "GPGSV,2,2,05,05,50,50,50",
          "GAGSV,1,1,01,301,10,100,30"},
         {"GPGSV,2,1,05,01,10,100,30,02,20,200,35,03,30,300,40,04,40,40,45", "GPGSV,2,2,05,05,50,50,50"}},
        {"without a GP set the first set goes, as GP",
         {"GLGSV,2,1,05,65,10,100,30,66,20,200,35,67,30,300,40,68,40,40,45", "GLGSV,2,2,05,69,50,50,50",
          "GAGSV,1,1,01,301,10,100,30"},
         {"GPGSV,2,1,05,65,10,100,30,66,20,200,35,67,30,300,40,68,40,40,45", "GPGSV,2,2,05,69,50,50,50"}},
        {"a second GP set of another signal in the run is left out",
         {"GPGSV,1,1,01,01,10,100,30,1", "GPGSV,1,1,01,01,10,100,28,5"},
         {"GPGSV,1,1,01,01,10,100,30,1"}},
        {"runs apart are chosen from apart",
         {"GNGSA,A,3,01,,,,,,,,,,,,1.8,0.9,1.5,1", "GNGSA,A,3,65,,,,,,,,,,,,1.8,0.9,1.5,2",
          "GNVTG,084.4,T,081.3,M,022.4,N,041.5,K,A", "GNGSA,A,3,02,,,,,,,,,,,,1.8,0.9,1.5,1"},
         {"GPGSA,A,3,01,,,,,,,,,,,,1.8,0.9,1.5,1", "GPVTG,084.4,T,081.3,M,022.4,N,041.5,K,A",
          "GPGSA,A,3,02,,,,,,,,,,,,1.8,0.9,1.5,1"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convert(framedAll(c.in)), framedAll(c.out)) << c.legend;
    }
}

TEST(ModemEmulation, PassesWhatItDoesNotConvertAsItCame) {
    const std::string cases[] = {
        "$GNGGA,123519.00,4807.03812,N,01131.00049,E,1,08,0.9,545.4,M,46.9,M,,*00\r\n",  // bad checksum
        "$PGRME,15.0,M,45.0,M,25.0,M*1C\r\n",
        "$PZXFI,123519.000,4807.038,N,01131.000,E,545.4,12.5*00\n",
        "$GNZDA,123519.00,23,03,1994,00,00*7A\r",
        "$GPTXT,01,01,02,ANTSTATUS=OK*3B\r\n",
        "# a comment\n",
        "\r\n",
        "$GNGGA,123519.00,4807.03812,N,01131.00049,E,1,08*79 and more\r\n",
        std::string("\x01\x02\xb5\x62 binary\n", 13),
        "$GPGGA",  // cut short at the end
    };
    for (const std::string& text : cases) {
        EXPECT_EQ(convert(text), text) << text;
    }
}

TEST(ModemEmulation, AnyLineEndGivesCrLfAndTheCutsChangeNothing) {
    std::string mixed;
    const char* const ends[] = {"\n", "\r", "\r\n"};
    std::mt19937 generator(7);
    const std::vector<std::string> bodies = {
        ggaFix, "GNGSA,A,3,01,02,,,,,,,,,,,1.8,0.9,1.5,1", "GNGSA,A,3,65,66,,,,,,,,,,,1.8,0.9,1.5,2",
        "GLGSV,1,1,02,65,10,100,30,66,20,200,35", gst, "GNGGA,123520.00,,,,,0,00,99.99,,,,,,"};
    for (int round = 0; round < 20; ++round) {
        std::string line = nmeaSentence(bodies[generator() % bodies.size()]);
        line.resize(line.size() - 2);
        mixed += line + ends[generator() % 3];
        mixed += "# between\r\n";
    }
    mixed += nmeaSentence(ggaFix).substr(0, nmeaSentence(ggaFix).size() - 2);  // the last line has no end
    const std::string whole = convert(mixed);
    EXPECT_EQ(whole.find("\r\r"), std::string::npos);
    EXPECT_EQ(whole.find("*\n"), std::string::npos);
    EXPECT_NE(whole.find(nmeaSentence(fixFromHdop).substr(0, 20)), std::string::npos);

    for (size_t most : {1, 2, 3, 17, 200}) {
        ModemEmulation emulation;
        std::string out;
        for (size_t at = 0; at < mixed.size();) {
            const size_t length = 1 + generator() % most;
            emulation.push(std::string_view(mixed).substr(at, length), out);
            at += length;
        }
        emulation.finish(out);
        EXPECT_EQ(out, whole) << "cuts of at most " << most << " bytes";
    }
}

TEST(ModemEmulation, AnEndlessRunIsChosenFromInParts) {
    std::string run;
    for (int i = 0; i < 1000; ++i) {
        run += nmeaSentence("GNGSA,A,3,01,,,,,,,,,,,,1.8,0.9,1.5,1");
    }
    ModemEmulation emulation;
    std::string out;
    emulation.push(run, out);
    EXPECT_EQ(out, framedAll(std::vector<std::string>(15, "GPGSA,A,3,01,,,,,,,,,,,,1.8,0.9,1.5,1")))
        << "each 64 sentences give one, before the run ends";
}

TEST(ModemEmulation, AWaitingFixGoesOutAtTheEnd) {
    ModemEmulation emulation;
    std::string out;
    const std::string earlier = "GNGST,123518.00,1.2,30.0,20.0,45.0,3.0,4.0,5.0";
    emulation.push(framedAll({earlier, ggaFix}), out);
    EXPECT_EQ(out.find("PZXFI"), std::string::npos) << "the $PZXFI waits for its GST";
    emulation.finish(out);
    EXPECT_EQ(out, framedAll({earlier, gpGgaFix, fixFromHdop}));
}

}  // namespace
}  // namespace torven::positionlib
