// A replay's capture, handed to the position library through a pipe.
//
// The library reads the pipe as its capture file, so that nothing reaches the
// driver before the client is ready, standard input works like a file, and the feed
// knows when the capture has ended. What the feed makes of the text on the way
// (checked, inflated, cut, dated, counted) is CaptureStream's; the pipe and the
// capture's input are the system's (FeedEnds).
#pragma once

#include "capture/CaptureClock.h"
#include "capture/CaptureStream.h"
#include "capture/FeedEnds.h"

#include "positionlib/Chunking.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace sim {

class CaptureFeed {
public:
    // Opens the capture, "-" for standard input; throws Failure when it cannot, or
    // when a capture file is neither text nor gzip (or damaged gzip). clock may be
    // null: the replay keeps the clock it has. emulateModem: the capture goes to the
    // library turned into the modem's text (see CaptureStream).
    CaptureFeed(const std::string& capture, const torven::positionlib::ChunkSetting& cutting,
                CaptureClock* clock = nullptr, bool emulateModem = false);
    // stop(), and the ends closed.
    ~CaptureFeed();
    CaptureFeed(const CaptureFeed&) = delete;
    CaptureFeed& operator=(const CaptureFeed&) = delete;

    // What the position library is to open.
    std::string sourcePath() const { return ends.sourcePath(); }
    // Once the library has opened its own: the feed then notices a reader that has
    // gone.
    void closeReadSide() { ends.closeReadSide(); }

    // Starts copying. ended runs on the feed's thread at the end of the capture, with
    // the number of deliveries it makes; not when the copying was stopped.
    void start(std::function<void(std::size_t deliveries)> ended);
    // Ends the copying, if it still runs, and waits for its thread.
    void stop();

    // The capture's lines that hold a "$", ended by LF, CR or CR LF or by the end of
    // the capture, copied so far; read once the copying has ended.
    std::size_t sentenceLines() const { return stream.sentenceLines(); }

    // A stream that turned out to be neither text nor gzip: said on standard error,
    // and the replay ended with nothing delivered.
    bool refused() const { return refusedText.load(); }
    // A capture that could not be read to its end (a read that failed, gzip data
    // damaged or cut short): said on standard error, and what came before it
    // replayed.
    bool damaged() const { return damagedText.load(); }
    // The bytes of binary left out of a capture that holds NMEA among binary; read
    // once the copying has ended.
    std::uint64_t skippedBytes() const { return stream.skippedBytes(); }

    // For the progress line, from any thread: the capture's size in bytes (0 when it
    // is not a regular file), how much of it has been read, and the sentences cut.
    std::uint64_t size() const { return totalBytes; }
    std::uint64_t bytesRead() const { return readBytes.load(); }
    std::size_t sentencesCut() const { return stream.sentencesCut(); }

private:
    // A file is looked at before the run starts, so that one which is no capture is
    // refused with nothing printed.
    void checkFile();
    // Whether a capture whose start is not text holds a sentence among its binary.
    bool holdsSentence(const ReadAt& read, bool plain) const;
    void run() noexcept;
    // Reads the input through; false when the feed stopped before its end.
    bool readThrough();

    const std::string name;
    FeedEnds ends;
    CaptureStream stream;
    std::uint64_t totalBytes = 0;
    std::atomic<std::uint64_t> readBytes{0};
    std::atomic<bool> refusedText{false};
    std::atomic<bool> damagedText{false};
    std::function<void(std::size_t)> ended;
    std::thread thread;
};

}  // namespace sim
