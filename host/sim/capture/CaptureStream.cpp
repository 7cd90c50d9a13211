#include "capture/CaptureStream.h"

#include "capture/TextCheck.h"
#include "sinks/TerminalLine.h"

#include <algorithm>

namespace sim {
namespace {

// How far the first RMC is looked for before the replay starts on the machine's
// clock; and how long, in a stream that gives no RMC, the text already come waits
// for one.
constexpr std::size_t longestPrescan = 1 << 20;
constexpr auto longestPrescanWait = std::chrono::seconds(2);
// How long a delivery waits for the next to be cut before it goes anyway, in ms.
constexpr int idleStream = 200;

// How much of a line without its end the sentence times are shown: what the
// driver's framing can use, twice over. The rest of such a line is no sentence
// that ends in time for them.
constexpr std::size_t longestDatedLine = 2 * torven::positionlib::longestLine;

// Feeds times the text, a line that has not ended within longestDatedLine ended
// there, so that what they hold stays bounded; lineLength is the length of the line
// so far, kept between calls.
std::optional<Ticks> pushBounded(SentenceTimes& times, std::string_view text,
                                 std::size_t& lineLength) {
    std::optional<Ticks> last;
    const auto given = [&last](std::optional<Ticks> instant) {
        if (instant) {
            last = instant;
        }
    };
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        const std::size_t room = longestDatedLine - lineLength;
        if (end != std::string_view::npos && end < room) {
            given(times.push(text.substr(0, end + 1)));
            text.remove_prefix(end + 1);
            lineLength = 0;
        } else if (text.size() < room) {
            given(times.push(text));
            lineLength += text.size();
            return last;
        } else {
            given(times.push(text.substr(0, room)));
            given(times.push("\n"));
            text.remove_prefix(room);
            lineLength = 0;
        }
    }
    return last;
}

}  // namespace

CaptureStream::CaptureStream(std::string shown, const torven::positionlib::ChunkSetting& cutting,
                             CaptureClock* dating, Writer writer, bool emulateModem)
    : name(std::move(shown)),
      write(std::move(writer)),
      counter(cutting),
      clock(dating),
      primed(dating == nullptr) {
    if (emulateModem) {
        emulation.emplace();
    }
}

int CaptureStream::waitLimitMs() const {
    if (!primed && prescanEnds) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *prescanEnds - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    return primed && haveLast ? idleStream : -1;
}

bool CaptureStream::timedOut() {
    if (primed) {
        // A stream that pauses: its last delivery goes now, and the clock catches up
        // one delivery late.
        haveLast = false;
        return write(lastCut);
    }
    // No RMC yet in what a slow stream has given: start on the machine's clock rather
    // than hold the text back.
    return release();
}

void CaptureStream::readFailed(const std::string& why) {
    warn("torven-sim: reading %s stopped: %s\n", name.c_str(), why.c_str());
    damagedText = true;
}

CaptureStream::Step CaptureStream::arrive(std::string_view bytes, bool atEnd, bool cleanly) {
    if (!known) {
        start.append(bytes);
        if (start.size() < 2 && !atEnd) {
            return Step::More;
        }
        known = true;
        if (gzipMagic(start)) {
            inflater = std::make_unique<Inflater>();
        }
        bytes = start;
    }
    bool going = true;
    const auto taken = [this](std::string_view text) { return take(text); };
    if (inflater) {
        const Inflater::Result result = inflater->push(bytes, taken);
        going = result == Inflater::Result::Inflated;
        const char* const damage =
            result == Inflater::Result::Damaged                    ? "the gzip data is damaged"
            : going && atEnd && cleanly && inflater->cutShort() ? "the gzip data is cut short"
                                                                  : nullptr;
        if (damage != nullptr && !refusedText) {
            readFailed(damage);
            going = true;
            atEnd = true;  // what came before it is replayed
        }
    } else {
        going = take(bytes);
    }
    if (going && atEnd) {
        going = takeLast();
    }
    start.clear();
    if (refusedText) {
        warn("torven-sim: %s\n", refusal(name).c_str());
        return Step::Refused;
    }
    if (!going) {
        return Step::Stop;
    }
    return atEnd ? Step::End : Step::More;
}

bool CaptureStream::take(std::string_view text) {
    if (!checked && !text.empty()) {
        checked = true;
        // A start that is not text may still hold NMEA lines among binary: nothing
        // passes before the first sentence, and a capture without one is refused. A
        // log that starts as text goes to the driver as it is, noise and all.
        mixed = !looksLikeText(text.substr(0, sampleSize));
        if (mixed) {
            skipper = BinarySkipper(true);
        }
    }
    if (!mixed) {
        return pass(text);
    }
    passed.clear();
    skipper.push(text, passed);
    return pass(passed);
}

bool CaptureStream::takeLast() {
    passed.clear();
    skipper.finish(passed);
    if (!skipper.opened()) {
        refusedText = true;
        return false;
    }
    return pass(passed);
}

bool CaptureStream::pass(std::string_view text) {
    if (text.empty()) {
        return true;
    }
    if (primed) {
        return feed(text);
    }
    if (!prescanEnds) {
        prescanEnds = std::chrono::steady_clock::now() + longestPrescanWait;
    }
    held += text;
    pushBounded(prescan, text, prescanLine);
    if (!prescan.firstRmc() && held.size() <= longestPrescan) {
        return true;
    }
    return release();
}

bool CaptureStream::release() {
    prime();
    std::string all;
    all.swap(held);
    return feed(all);
}

void CaptureStream::prime() {
    primed = true;
    if (const std::optional<Ticks> first = prescan.firstRmc()) {
        clock->start(*first);
        times.startAt(*first);
    }
}

void CaptureStream::cut(std::string& piece) {
    if (clock != nullptr) {
        if (const std::optional<Ticks> instant = pushBounded(times, piece, datedLine)) {
            clock->at(cuts, *instant);
        }
        if (haveLast) {
            out += lastCut;
        }
        lastCut.swap(piece);
        haveLast = true;
    } else {
        out += piece;
    }
    ++cuts;
}

bool CaptureStream::feed(std::string_view text) {
    // The lines counted are those the library is given.
    if (emulation) {
        emulated.clear();
        emulation->push(text, emulated);
        text = emulated;
    }
    counter.push(text);
    lines.push(text);
    sentences.store(lines.counted());
    std::string piece;
    while (counter.next(piece)) {
        cut(piece);
    }
    const bool written = write(out);
    out.clear();
    return written;
}

bool CaptureStream::finish() {
    if (!primed) {
        prescan.finish();
        if (!release()) {
            return false;
        }
    }
    if (emulation) {
        emulated.clear();
        emulation->finish(emulated);
        counter.push(emulated);
        lines.push(emulated);
    }
    std::string piece;
    while (counter.rest(piece)) {
        cut(piece);
    }
    if (clock != nullptr && cuts > 0) {
        if (const std::optional<Ticks> instant = times.finish()) {
            clock->at(cuts - 1, *instant);
        }
    }
    if (haveLast) {
        out += lastCut;
    }
    lines.finish();
    sentences.store(lines.counted());
    return write(out);
}

}  // namespace sim
