// The system's ends of a replay's feed: the capture's input (a file, a FIFO or
// standard input) and the pipe the position library reads as its capture file. One
// implementation per system (system/posix, system/windows).
#pragma once

#include "capture/Inflater.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace sim {

class FeedEnds {
public:
    // Opens the capture, "-" for standard input, and the pipe; throws Failure with
    // the line to show, "cannot read capture NAME: why" when the capture cannot be
    // read. name is the capture as the lines name it.
    FeedEnds(const std::string& capture, const std::string& name);
    // Everything closed.
    ~FeedEnds();
    FeedEnds(const FeedEnds&) = delete;
    FeedEnds& operator=(const FeedEnds&) = delete;

    // A regular file's size; nothing for a stream, which is looked at only as it
    // comes.
    std::optional<std::uint64_t> fileSize() const;
    // For a regular file, before the feed starts: reads at offset, leaving the input
    // where it was.
    ReadAt readAt();

    // What the position library is to open.
    std::string sourcePath() const;
    // Once the library has opened its own: the feed then notices a reader that has
    // gone.
    void closeReadSide();

    enum class Wake { Ready, Stopped, TimedOut };
    // On the feed's thread, first: false when the feed is to stop before it began.
    bool begin();
    // Waits for the input to be readable, timeoutMs -1 without a limit (a system may
    // wait without one whatever is asked: then the input's pauses are not seen).
    Wake waitForInput(int timeoutMs);
    struct Read {
        std::ptrdiff_t count = 0;  // 0 at the end, -1 for a failure
        bool again = false;        // nothing read, for now
        std::string failure;       // why a read failed
    };
    Read read(char* buffer, std::size_t size);
    // All of bytes to the library; false once its side has gone or the feed is to
    // stop.
    bool write(std::string_view bytes);
    // The library's end of input.
    void endInput();
    // From another thread: makes feedThread's waits, reads and writes give up, and
    // joins it.
    void stop(std::thread& feedThread);

private:
    struct Handles;
    const std::unique_ptr<Handles> handles;
};

}  // namespace sim
