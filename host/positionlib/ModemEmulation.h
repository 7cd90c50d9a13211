// The modem's library as an ordinary receiver would need it to be: what such a
// receiver sends, turned into what the modem's library delivers, for a capture or a
// live source of another make.
//
// - The kinds the driver reads (GGA, VTG, RMC, GLL, GSA, GSV) from any talker come
//   out as the GP talker, with the checksum made again.
// - Of a run of GSA sentences (a receiver sends one per constellation) one goes
//   out: the GP talker's when there is one, else the first. Of a run of GSV
//   sentences one set goes out (message 1 to its last): the first GP set, else the
//   first set.
// - After each GGA comes a $PZXFI made from it. Its error radius is the root of the
//   sum of the squares of the GST sentence's latitude and longitude 1-sigma errors,
//   from the GST of the same time; a receiver that has sent no GST (or one without
//   those fields) gets HDOP times assumedRangeError instead. Once a receiver has
//   sent a GST, the $PZXFI of a GGA waits for its GST, at most until a sentence of
//   another time. A GGA without a fix gives a $PZXFI with empty position fields.
// - Everything else (proprietary sentences, other kinds, sentences whose checksum
//   fails, lines that are no sentence) passes as it came.
//
// Lines end at LF, CR LF or CR; the converted ones end with CR LF. The result does
// not depend on how the input was cut into pushes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torven::positionlib {

// The user-equivalent range error, in metres, that HDOP is multiplied by when the
// receiver gives no GST.
constexpr double assumedRangeError = 5.0;

class ModemEmulation {
public:
    // Appends to out what the bytes complete.
    void push(std::string_view bytes, std::string& out);
    // At the end of the input: the rest, and any $PZXFI still waiting.
    void finish(std::string& out);

private:
    struct Sentence;
    // One line without its end, and that end (empty at the end of the input).
    void line(std::string_view text, std::string_view end, std::string& out);
    void flushGroup(std::string& out);
    void flushFix(std::string& out);
    void takeGga(const Sentence& sentence, std::string& out);

    std::string partial_;
    bool afterCr_ = false;  // partial_ has ended with a CR, whose LF may follow
    // The run of GSA or GSV sentences being gathered: talker and text (GP talker).
    std::string groupKind_;
    std::vector<std::pair<std::string, std::string>> group_;
    // The $PZXFI waiting for its GST: the GGA's fields, and its time.
    std::optional<std::vector<std::string>> pendingFix_;
    std::optional<double> pendingTime_;
    bool gstSeen_ = false;
    // The last GST's time and radius, for a GST sent before its GGA.
    std::optional<double> gstTime_;
    std::optional<double> gstRadius_;
};

// "$" body "*" checksum CR LF.
std::string framedSentence(std::string_view body);

}  // namespace torven::positionlib
