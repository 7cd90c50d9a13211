#include "capture/CaptureFeed.h"

#include "capture/TextCheck.h"
#include "run/Failure.h"
#include "sinks/TerminalLine.h"

namespace sim {

CaptureFeed::CaptureFeed(const std::string& capture,
                         const torven::positionlib::ChunkSetting& cutting, CaptureClock* clock,
                         bool emulateModem)
    : name(capture == "-" ? "standard input" : capture),
      ends(capture, name),
      stream(name, cutting, clock, [this](std::string_view bytes) { return ends.write(bytes); },
             emulateModem) {
    checkFile();
}

CaptureFeed::~CaptureFeed() { stop(); }

void CaptureFeed::checkFile() {
    const std::optional<std::uint64_t> fileSize = ends.fileSize();
    if (!fileSize) {
        return;
    }
    totalBytes = *fileSize;
    const ReadAt read = ends.readAt();
    char start[sampleSize];
    const std::ptrdiff_t count = read(start, sizeof start, 0);
    std::string_view sample(start, count > 0 ? static_cast<std::size_t>(count) : 0);
    std::string inflated;
    if (gzipMagic(sample)) {
        if (const std::optional<std::string> damage = checkGzip(read, totalBytes, inflated)) {
            throw Failure("cannot read capture " + name + ": " + *damage);
        }
        sample = inflated;
    }
    if (!looksLikeText(sample.substr(0, sampleSize)) && !holdsSentence(read, inflated.empty())) {
        throw Failure(refusal(name));
    }
}

// A gzip capture is inflated for this only as far as its start: whether it holds a
// sentence further on shows as it is replayed.
bool CaptureFeed::holdsSentence(const ReadAt& read, bool plain) const {
    if (!plain) {
        return true;
    }
    BinarySkipper skipper(true);
    std::string passed;
    char block[65536];
    for (std::uint64_t at = 0; at < totalBytes && !skipper.opened();) {
        const std::ptrdiff_t count = read(block, sizeof block, at);
        if (count <= 0) {
            return true;  // the run's own reading says why
        }
        at += static_cast<std::uint64_t>(count);
        skipper.push(std::string_view(block, static_cast<std::size_t>(count)), passed);
        passed.clear();
    }
    skipper.finish(passed);
    return skipper.opened();
}

void CaptureFeed::stop() { ends.stop(thread); }

void CaptureFeed::start(std::function<void(std::size_t)> onEnd) {
    ended = std::move(onEnd);
    thread = std::thread([this] { run(); });
}

bool CaptureFeed::readThrough() {
    char buffer[65536];
    for (;;) {
        const FeedEnds::Wake woke = ends.waitForInput(stream.waitLimitMs());
        if (woke == FeedEnds::Wake::Stopped) {
            return false;
        }
        if (woke == FeedEnds::Wake::TimedOut) {
            if (!stream.timedOut()) {
                return false;
            }
            continue;
        }
        const FeedEnds::Read read = ends.read(buffer, sizeof buffer);
        if (read.again) {
            continue;
        }
        if (read.count < 0) {
            stream.readFailed(read.failure);
            damagedText.store(true);
        }
        const std::size_t count = read.count > 0 ? static_cast<std::size_t>(read.count) : 0;
        readBytes += count;
        switch (stream.arrive(std::string_view(buffer, count), read.count <= 0, read.count == 0)) {
        case CaptureStream::Step::More:
            break;
        case CaptureStream::Step::End:
            damagedText.store(stream.damaged());
            return true;
        case CaptureStream::Step::Refused:
            refusedText.store(true);
            ends.endInput();
            ended(0);
            return false;
        case CaptureStream::Step::Stop:
            return false;
        }
    }
}

void CaptureFeed::run() noexcept {
    try {
        if (!ends.begin() || !readThrough() || !stream.finish()) {
            return;
        }
        ends.endInput();
        ended(stream.deliveries());
    } catch (const std::exception& failure) {
        warn("torven-sim: feeding %s stopped: %s\n", name.c_str(), failure.what());
    }
}

}  // namespace sim
