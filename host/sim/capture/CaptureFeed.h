// A replay's capture, handed to the position library through a pipe.
//
// The library reads the pipe as its capture file (the pipe's /proc path), so that
// nothing reaches the driver before the client is ready, standard input works like
// a file, and the feed knows when the capture has ended. It cuts the text with the
// library's own chunker as it goes, which tells how many deliveries the capture
// makes. A gzip-compressed capture is inflated on the way; one that is neither text
// nor gzip is refused.
//
// With a capture clock, the feed dates the replay by its capture (CaptureClock.h):
// it writes a delivery's text only once it has cut the next one, so that the next
// one's instant is known before the library can deliver it.
#pragma once

#include "capture/CaptureClock.h"

#include "positionlib/Chunking.h"

#include <atomic>
#include <memory>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace sim {

// Counts lines as a person reads them, whatever their ends, that could hold a
// sentence.
class LineCounter {
public:
    void push(std::string_view bytes);
    // At the end of the text: a last line without its end counts too.
    void finish();
    std::size_t counted() const { return count; }

private:
    std::size_t count = 0;
    bool dollar = false;       // the line so far holds a "$"
    bool afterReturn = false;  // the last byte was a CR
};

class CaptureFeed {
public:
    // Opens the capture, "-" for standard input; throws Failure when it cannot, or
    // when a capture file is neither text nor gzip. clock may be null: the replay
    // keeps the clock it has.
    CaptureFeed(const std::string& capture, const torven::positionlib::ChunkSetting& cutting,
                CaptureClock* clock = nullptr);
    // stop(), and the descriptors closed.
    ~CaptureFeed();
    CaptureFeed(const CaptureFeed&) = delete;
    CaptureFeed& operator=(const CaptureFeed&) = delete;

    // What the position library is to open.
    std::string sourcePath() const;
    // Once the library has opened its own: the feed then notices a reader that has
    // gone.
    void closeReadSide();

    // Starts copying. ended runs on the feed's thread at the end of the capture, with
    // the number of deliveries it makes; not when the copying was stopped.
    void start(std::function<void(std::size_t deliveries)> ended);
    // Ends the copying, if it still runs, and waits for its thread.
    void stop();

    // The capture's lines that hold a "$", ended by LF, CR or CR LF or by the end of
    // the capture, copied so far; read once the copying has ended.
    std::size_t sentenceLines() const { return lines.counted(); }

    // A stream that turned out to be neither text nor gzip: said on standard error,
    // and the replay ended with nothing delivered.
    bool refused() const { return refusedText.load(); }
    // A capture that could not be read to its end (a read that failed, gzip data
    // damaged or cut short): said on standard error, and what came before it
    // replayed.
    bool damaged() const { return damagedText.load(); }

    // For the progress line, from any thread: the capture's size in bytes (0 when it
    // is not a regular file), how much of it has been read, and the sentences cut.
    std::uint64_t size() const { return totalBytes; }
    std::uint64_t bytesRead() const { return readBytes.load(); }
    std::size_t sentencesCut() const { return sentences.load(); }

private:
    class Inflater;
    static std::optional<std::string> checkGzip(int fd, std::uint64_t size, std::string& sample);
    void run() noexcept;
    // Cuts the text, notes each delivery's instant, and writes all but the last cut.
    bool feed(std::string_view text);
    void cut(std::string& piece);
    void prime();
    bool copy(const char* bytes, std::size_t count);
    enum class Wake { Ready, Stopped, TimedOut };
    // timeoutMs -1: no limit.
    Wake waitFor(int fd, short events, int timeoutMs = -1) const;

    const std::string name;
    int input = -1;
    int readSide = -1;
    int writeSide = -1;
    int stopSignal = -1;  // an eventfd; readable once the feed is to stop
    torven::positionlib::Chunker counter;
    LineCounter lines;
    CaptureClock* const clock;
    SentenceTimes times;    // each delivery's instant
    SentenceTimes prescan;  // the first RMC's, before anything is written
    bool primed = false;
    std::string held;     // read before the first RMC was found
    std::string out;      // cut, to be written
    std::string lastCut;  // cut, written once the next is cut
    bool haveLast = false;
    std::size_t deliveries = 0;
    std::uint64_t totalBytes = 0;
    std::atomic<std::uint64_t> readBytes{0};
    std::atomic<std::size_t> sentences{0};
    std::atomic<bool> refusedText{false};
    std::atomic<bool> damagedText{false};
    std::size_t datedLine = 0;  // the length of the line the times are in, so far
    std::function<void(std::size_t)> ended;
    std::thread thread;
};

}  // namespace sim
