#include "capture/CaptureFeed.h"

#include "run/Failure.h"
#include "sinks/TerminalLine.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include <zlib.h>

namespace sim {
namespace {

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// How much of a capture's start tells text from anything else.
constexpr std::size_t sampleSize = 4096;
// How far the first RMC is looked for before the replay starts on the machine's
// clock; and how long, in a stream that gives no RMC, the text already come waits
// for one.
constexpr std::size_t longestPrescan = 1 << 20;
constexpr auto longestPrescanWait = std::chrono::seconds(2);
// How long a delivery waits for the next to be cut before it goes anyway, in ms.
constexpr int idleStream = 200;

bool gzipMagic(std::string_view bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
           static_cast<unsigned char>(bytes[1]) == 0x8b;
}

// NMEA text, however damaged, is mostly printable: a NUL, or more than one byte in
// ten a control character other than a line end or a tab, is something else.
bool looksLikeText(std::string_view sample) {
    std::size_t controls = 0;
    for (const char c : sample) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            return false;
        }
        if ((byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') || byte == 0x7f) {
            ++controls;
        }
    }
    return controls * 10 <= sample.size();
}

std::string refusal(const std::string& name) {
    return "capture " + name + " is neither NMEA text nor gzip-compressed text";
}

}  // namespace

// gzip members, one after another, inflated as their bytes come. The text goes to
// the sink a buffer at a time, so that however far a few bytes inflate, no more of
// it is held at once.
class CaptureFeed::Inflater {
public:
    enum class Result { Inflated, Damaged, Stopped };

    Inflater() {
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
            throw Failure("cannot inflate the capture: zlib would not start");
        }
    }
    ~Inflater() { inflateEnd(&stream); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // sink returns false to stop.
    template <typename Sink>
    Result push(std::string_view bytes, Sink&& sink) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream.avail_in = static_cast<uInt>(bytes.size());
        char buffer[65536];
        while (stream.avail_in > 0) {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            const uInt before = stream.avail_in;
            const int result = inflate(&stream, Z_NO_FLUSH);
            inMember = inMember || stream.avail_in != before;
            const std::size_t made = sizeof buffer - stream.avail_out;
            if (made > 0 && !sink(std::string_view(buffer, made))) {
                return Result::Stopped;
            }
            if (result == Z_STREAM_END) {
                inflateReset(&stream);  // another member may follow
                inMember = false;
            } else if (result != Z_OK && !(result == Z_BUF_ERROR && stream.avail_out != 0)) {
                return Result::Damaged;
            }
        }
        return Result::Inflated;
    }

    // At the end of the input: whether its last member was cut short.
    bool cutShort() const { return inMember; }

private:
    z_stream stream{};
    bool inMember = false;  // bytes of a member have come, and not yet its end
};

namespace {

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

// A gzip capture file as far as it is looked at before the run: read through when it
// is small, so that a damaged one is refused with nothing printed, or else its start.
// The first sampleSize bytes of its text go to sample; what is wrong, if anything, is
// returned.
std::optional<std::string> CaptureFeed::checkGzip(int fd, std::uint64_t size, std::string& sample) {
    constexpr std::uint64_t smallGzip = 256 * 1024;
    const std::uint64_t looked = size <= smallGzip ? size : sampleSize;
    Inflater inflater;
    char block[65536];
    for (std::uint64_t at = 0; at < looked;) {
        const ssize_t count =
            pread(fd, block, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, looked - at)),
                  static_cast<off_t>(at));
        if (count <= 0) {
            break;  // the run's own reading says why
        }
        at += static_cast<std::uint64_t>(count);
        const auto result = inflater.push(std::string_view(block, static_cast<std::size_t>(count)),
                                          [&sample](std::string_view text) {
                                              sample.append(text.substr(
                                                  0, sampleSize - std::min(sampleSize, sample.size())));
                                              return true;
                                          });
        if (result == Inflater::Result::Damaged) {
            return "the gzip data is damaged";
        }
    }
    if (looked == size && inflater.cutShort()) {
        return "the gzip data is cut short";
    }
    return std::nullopt;
}

void LineCounter::push(std::string_view bytes) {
    for (const char byte : bytes) {
        if (byte == '\n' && afterReturn) {
            afterReturn = false;  // the LF of a CR LF: that line has been counted
            continue;
        }
        afterReturn = byte == '\r';
        if (byte == '\n' || byte == '\r') {
            count += dollar ? 1 : 0;
            dollar = false;
        } else if (byte == '$') {
            dollar = true;
        }
    }
}

void LineCounter::finish() {
    count += dollar ? 1 : 0;
    dollar = false;
}

CaptureFeed::CaptureFeed(const std::string& capture,
                         const torven::positionlib::ChunkSetting& cutting, CaptureClock* dating)
    : name(capture == "-" ? "standard input" : capture), counter(cutting), clock(dating) {
    // A FIFO is opened without waiting for its writer, which may never come: the
    // feed's thread waits for its text instead, where a stop reaches it. Reads come
    // after poll, so a descriptor that does not block costs nothing.
    input = capture == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                           : open(capture.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (input < 0) {
        throw Failure("cannot read capture " + name + ": " + std::strerror(errno));
    }
    // A standard input that was closed when the program started holds /dev/null
    // opened for writing only (Startup.cpp).
    if ((fcntl(input, F_GETFL) & O_ACCMODE) == O_WRONLY) {
        closeIfOpen(input);
        throw Failure("cannot read capture " + name + ": " + std::strerror(EBADF));
    }
    struct stat status {};
    if (fstat(input, &status) == 0 && S_ISDIR(status.st_mode)) {
        closeIfOpen(input);
        throw Failure("cannot read capture " + name + ": it is a folder");
    }
    // A file is looked at before the run starts, so that one which is no capture is
    // refused with nothing printed; a stream only as it comes.
    if (S_ISREG(status.st_mode)) {
        totalBytes = static_cast<std::uint64_t>(status.st_size);
        char start[sampleSize];
        const ssize_t count = pread(input, start, sizeof start, 0);
        std::string_view sample(start, count > 0 ? static_cast<std::size_t>(count) : 0);
        std::string inflated;
        if (gzipMagic(sample)) {
            if (const std::optional<std::string> damage = checkGzip(input, totalBytes, inflated)) {
                closeIfOpen(input);
                throw Failure("cannot read capture " + name + ": " + *damage);
            }
            sample = inflated;
        }
        if (!looksLikeText(sample.substr(0, sampleSize))) {
            closeIfOpen(input);
            throw Failure(refusal(name));
        }
    }
    int ends[2];
    stopSignal = eventfd(0, EFD_CLOEXEC);
    if (pipe2(ends, O_CLOEXEC) != 0 || stopSignal < 0) {
        const int error = errno;
        closeIfOpen(input);
        closeIfOpen(stopSignal);
        throw Failure(std::string("cannot make the feed's pipe: ") + std::strerror(error));
    }
    readSide = ends[0];
    writeSide = ends[1];
    // Written only once poll says there is room, so that a stop is never missed.
    fcntl(writeSide, F_SETFL, fcntl(writeSide, F_GETFL) | O_NONBLOCK);
}

CaptureFeed::~CaptureFeed() {
    stop();
    closeIfOpen(input);
    closeIfOpen(readSide);
    closeIfOpen(writeSide);
    closeIfOpen(stopSignal);
}

void CaptureFeed::stop() {
    if (thread.joinable()) {
        const std::uint64_t one = 1;
        const ssize_t ignored = write(stopSignal, &one, sizeof one);
        static_cast<void>(ignored);
        thread.join();
    }
}

std::string CaptureFeed::sourcePath() const {
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(readSide);
}

void CaptureFeed::closeReadSide() { closeIfOpen(readSide); }

void CaptureFeed::start(std::function<void(std::size_t)> onEnd) {
    ended = std::move(onEnd);
    thread = std::thread([this] { run(); });
}

CaptureFeed::Wake CaptureFeed::waitFor(int fd, short events, int timeoutMs) const {
    pollfd watched[2] = {{fd, events, 0}, {stopSignal, POLLIN, 0}};
    for (;;) {
        const int ready = poll(watched, 2, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            return Wake::TimedOut;
        }
        if (ready < 0 || (watched[1].revents & POLLIN) != 0) {
            return Wake::Stopped;
        }
        if (watched[0].revents != 0) {
            return Wake::Ready;
        }
    }
}

// false when the library's side has gone or the feed is to stop.
bool CaptureFeed::copy(const char* bytes, std::size_t count) {
    while (count > 0) {
        if (waitFor(writeSide, POLLOUT) == Wake::Stopped) {
            return false;
        }
        const ssize_t written = write(writeSide, bytes, count);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;  // EPIPE: nobody reads any more
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

void CaptureFeed::cut(std::string& piece) {
    if (clock != nullptr) {
        if (const std::optional<Ticks> instant = pushBounded(times, piece, datedLine)) {
            clock->at(deliveries, *instant);
        }
        if (haveLast) {
            out += lastCut;
        }
        lastCut.swap(piece);
        haveLast = true;
    } else {
        out += piece;
    }
    ++deliveries;
}

bool CaptureFeed::feed(std::string_view text) {
    counter.push(text);
    lines.push(text);
    sentences.store(lines.counted());
    std::string piece;
    while (counter.next(piece)) {
        cut(piece);
    }
    const bool copied = copy(out.data(), out.size());
    out.clear();
    return copied;
}

// The clock starts at the first RMC's instant, before the first delivery.
void CaptureFeed::prime() {
    primed = true;
    if (const std::optional<Ticks> first = prescan.firstRmc()) {
        clock->start(*first);
        times.startAt(*first);
    }
}

void CaptureFeed::run() noexcept {
    // A library that has stopped reading makes a write fail with EPIPE; the signal
    // that comes with it stays pending on this thread and goes with it.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    try {
        primed = clock == nullptr;
        std::unique_ptr<Inflater> inflater;
        std::string start;  // the first bytes, until they say what the capture is
        bool known = false;
        bool checked = false;  // the text's start has been looked at
        char buffer[65536];
        std::optional<std::chrono::steady_clock::time_point> prescanEnds;
        std::size_t prescanLine = 0;
        // The text as it comes, a piece at a time; false once the feed is to end.
        const auto take = [&](std::string_view text) {
            if (!checked && !text.empty()) {
                checked = true;
                if (!looksLikeText(text.substr(0, sampleSize))) {
                    refusedText.store(true);
                    return false;
                }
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
            prime();
            std::string all;
            all.swap(held);
            return feed(all);
        };
        for (bool atEnd = false; !atEnd;) {
            int timeout = -1;
            if (!primed && prescanEnds) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *prescanEnds - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
            } else if (primed && haveLast) {
                timeout = idleStream;
            }
            const Wake woke = waitFor(input, POLLIN, timeout);
            if (woke == Wake::Stopped) {
                return;
            }
            if (woke == Wake::TimedOut && primed) {
                // A stream that pauses: its last delivery goes now, and the clock
                // catches up one delivery late.
                haveLast = false;
                if (!copy(lastCut.data(), lastCut.size())) {
                    return;
                }
                continue;
            }
            if (woke == Wake::TimedOut) {
                // No RMC yet in what a slow stream has given: start on the machine's
                // clock rather than hold the text back.
                prime();
                std::string all;
                all.swap(held);
                if (!feed(all)) {
                    return;
                }
                continue;
            }
            const ssize_t count = read(input, buffer, sizeof buffer);
            if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (count < 0) {
                warn("torven-sim: reading %s stopped: %s\n", name.c_str(),
                             std::strerror(errno));
                damagedText.store(true);
            }
            atEnd = count <= 0;
            std::string_view bytes(buffer, count > 0 ? static_cast<std::size_t>(count) : 0);
            readBytes += bytes.size();
            if (!known) {
                start.append(bytes);
                if (start.size() < 2 && !atEnd) {
                    continue;
                }
                known = true;
                if (gzipMagic(start)) {
                    inflater = std::make_unique<Inflater>();
                }
                bytes = start;
            }
            bool going = true;
            if (inflater) {
                const Inflater::Result result = inflater->push(bytes, take);
                going = result == Inflater::Result::Inflated;
                const char* const damage =
                    result == Inflater::Result::Damaged ? "the gzip data is damaged"
                    : going && count == 0 && inflater->cutShort() ? "the gzip data is cut short"
                                                             : nullptr;
                if (damage != nullptr && !refusedText.load()) {
                    warn("torven-sim: reading %s stopped: %s\n", name.c_str(), damage);
                    damagedText.store(true);
                    going = true;
                    atEnd = true;  // what came before it is replayed
                }
            } else {
                going = take(bytes);
            }
            start.clear();
            if (refusedText.load()) {
                warn("torven-sim: %s\n", refusal(name).c_str());
                closeIfOpen(writeSide);
                ended(0);
                return;
            }
            if (!going) {
                return;
            }
        }
        if (!primed) {
            prescan.finish();
            prime();
            std::string all;
            all.swap(held);
            if (!feed(all)) {
                return;
            }
        }
        std::string piece;
        while (counter.rest(piece)) {
            cut(piece);
        }
        if (clock != nullptr && deliveries > 0) {
            if (const std::optional<Ticks> instant = times.finish()) {
                clock->at(deliveries - 1, *instant);
            }
        }
        if (haveLast) {
            out += lastCut;
        }
        lines.finish();
        sentences.store(lines.counted());
        if (!copy(out.data(), out.size())) {
            return;
        }
        closeIfOpen(writeSide);  // the library's end of input
        ended(deliveries);
    } catch (const std::exception& failure) {
        warn("torven-sim: feeding %s stopped: %s\n", name.c_str(), failure.what());
    }
}

}  // namespace sim
