// What a replay's feed makes of its capture's bytes, whatever system reads and
// writes them: the text checked (the binary of a log that holds NMEA among binary
// left out), a gzip capture inflated, with --emulate-modem the text turned into the
// modem's, the text cut with the
// position library's own chunker (which tells how many deliveries the capture
// makes), each delivery's instant worked out for the capture clock, and the lines
// that could hold a sentence counted.
//
// With a capture clock, a delivery's text is written only once the next one has
// been cut, so that the next one's instant is known before the library can deliver
// it; and nothing is written until the first RMC has been found (within
// longestPrescan bytes, or longestPrescanWait of a slow stream), where the clock
// starts.
#pragma once

#include "capture/CaptureClock.h"
#include "capture/Inflater.h"
#include "capture/LineCounter.h"
#include "capture/TextCheck.h"

#include "positionlib/Chunking.h"
#include "positionlib/ModemEmulation.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

class CaptureStream {
public:
    // Writes bytes to the library; false once its side has gone or the feed is to
    // stop.
    using Writer = std::function<bool(std::string_view bytes)>;

    // clock may be null: the replay keeps the clock it has. emulateModem: the text is
    // turned into the modem's (with the position library's own ModemEmulation) before
    // it is cut, dated, counted and written.
    CaptureStream(std::string name, const torven::positionlib::ChunkSetting& cutting,
                  CaptureClock* clock, Writer write, bool emulateModem = false);

    // How long the wait for the next bytes may last, in ms; -1 for no limit.
    int waitLimitMs() const;
    // That wait ended with no bytes: a slow stream's held text goes out. false: the
    // feed is to end.
    bool timedOut();

    enum class Step {
        More,     // read on
        End,      // the input has ended, or is read no further: finish()
        Refused,  // neither text nor gzip: said, nothing delivered
        Stop,     // the library's side has gone or the feed is to stop
    };
    // Bytes read; atEnd once the input has ended (cleanly: no failed read).
    Step arrive(std::string_view bytes, bool atEnd, bool cleanly);
    // At the end: the rest cut, dated and written. false: it could not be written.
    bool finish();

    std::size_t deliveries() const { return cuts; }
    std::size_t sentenceLines() const { return lines.counted(); }
    // From any thread, for the progress line.
    std::size_t sentencesCut() const { return sentences.load(); }
    bool refused() const { return refusedText; }
    // The bytes of binary left out (see BinarySkipper).
    std::uint64_t skippedBytes() const { return skipper.skipped(); }
    bool damaged() const { return damagedText; }
    // A read of the input failed: what came before it is replayed.
    void readFailed(const std::string& why);

private:
    // The text as it comes, a piece at a time; false once the feed is to end.
    bool take(std::string_view text);
    // At the end of the input: what the skipper still holds. false when the capture
    // held no sentence among its binary: refused.
    bool takeLast();
    // The text with its binary left out.
    bool pass(std::string_view text);
    // Cuts the text, notes each delivery's instant, and writes all but the last cut.
    bool feed(std::string_view text);
    void cut(std::string& piece);
    // The clock starts at the first RMC's instant, before the first delivery.
    void prime();
    // Primes and feeds the text held back while the first RMC was looked for.
    bool release();

    const std::string name;
    const Writer write;
    torven::positionlib::Chunker counter;
    std::optional<torven::positionlib::ModemEmulation> emulation;
    std::string emulated;
    LineCounter lines;
    CaptureClock* const clock;
    SentenceTimes times;    // each delivery's instant
    SentenceTimes prescan;  // the first RMC's, before anything is written
    std::size_t prescanLine = 0;
    std::optional<std::chrono::steady_clock::time_point> prescanEnds;
    bool primed;
    std::unique_ptr<Inflater> inflater;
    std::string start;     // the first bytes, until they say what the capture is
    bool known = false;    // whether it is gzip
    bool checked = false;  // the text's start has been looked at
    bool mixed = false;  // NMEA among binary: the binary is left out
    BinarySkipper skipper;
    std::string passed;
    std::string held;      // read before the first RMC was found
    std::string out;       // cut, to be written
    std::string lastCut;   // cut, written once the next is cut
    bool haveLast = false;
    std::size_t cuts = 0;
    std::size_t datedLine = 0;  // the length of the line the times are in, so far
    std::atomic<std::size_t> sentences{0};
    bool refusedText = false;
    bool damagedText = false;
};

}  // namespace sim
