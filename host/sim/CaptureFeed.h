// A replay's capture, handed to the position library through a pipe.
//
// The library reads the pipe as its capture file (the pipe's /proc path), so that
// nothing reaches the driver before the client is ready, standard input works like
// a file, and the feed knows when the capture has ended. It cuts the text with the
// library's own chunker as it goes, which tells how many deliveries the capture
// makes.
#pragma once

#include "positionlib/Chunking.h"

#include <functional>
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
    // Opens the capture, "-" for standard input; throws Failure when it cannot.
    CaptureFeed(const std::string& capture, const torven::positionlib::ChunkSetting& cutting);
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

private:
    void run() noexcept;
    bool copy(const char* bytes, std::size_t count);
    enum class Wake { Ready, Stopped };
    Wake waitFor(int fd, short events) const;

    const std::string name;
    int input = -1;
    int readSide = -1;
    int writeSide = -1;
    int stopSignal = -1;  // an eventfd; readable once the feed is to stop
    torven::positionlib::Chunker counter;
    LineCounter lines;
    std::function<void(std::size_t)> ended;
    std::thread thread;
};

}  // namespace sim
