#include "Session.h"

#include "Sources.h"
#include "Trace.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace torven::positionlib {

Session::Session(const Settings& settings, UniqueFd source, SentenceCallback callback,
                 HookSlot& hooks)
    : pace_(settings.pace),
      source_(std::move(source)),
      callback_(callback),
      hooks_(hooks),
      chunker_(settings.chunking) {}

Session::~Session() {
    if (thread_.joinable()) {
        stop();
    }
}

bool Session::start(std::string& error) {
    if (!stop_.open(error)) {
        return false;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& failure) {
        error = std::string("cannot start the delivery thread: ") + failure.what();
        return false;
    }
    return true;
}

void Session::stop() {
    stop_.raise();
    thread_.join();
}

void Session::run() noexcept {
    try {
        readUntilEnd();
    } catch (const std::exception& failure) {
        traceLine(std::string("delivery stopped: ") + failure.what());
    }
    // The thread stays until the stop, so that a stop after the end of the input
    // is the same as one during it.
    stop_.waitRaised();
}

void Session::readUntilEnd() {
    char buffer[4096];
    for (;;) {
        const ReadResult read = readSome(source_.get(), buffer, sizeof buffer, stop_);
        switch (read.outcome) {
        case ReadResult::Outcome::Stopped:
            return;
        case ReadResult::Outcome::Failed:
            traceLine(read.error);
            deliverRest();
            return;
        case ReadResult::Outcome::End:
            deliverRest();
            return;
        case ReadResult::Outcome::Data:
            if (!feed(std::string_view(buffer, read.count))) {
                return;
            }
            break;
        }
    }
}

bool Session::feed(std::string_view bytes) {
    if (pace_ == Pace::Realtime) {
        return feedPaced(bytes);
    }
    chunker_.push(bytes);
    return deliverReady();
}

// Whole lines go to the chunker, each after the pause its time asks for, so that
// the cuts after a pause wait with it.
bool Session::feedPaced(std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        const size_t length = std::min(end == std::string_view::npos ? bytes.size() : end + 1,
                                       longestLine - line_.size());
        line_.append(bytes.substr(0, length));
        bytes.remove_prefix(length);
        if (line_.back() != '\n' && line_.size() < longestLine) {
            break;
        }
        const std::chrono::milliseconds pause = pacer_.pauseBefore(line_);
        if (pause.count() > 0 && stop_.sleepFor(pause) == StopSignal::Wake::Stopped) {
            return false;
        }
        chunker_.push(line_);
        line_.clear();
        if (!deliverReady()) {
            return false;
        }
    }
    return true;
}

bool Session::deliverReady() {
    while (!stop_.raised() && chunker_.next(piece_)) {
        deliver(piece_);
    }
    return !stop_.raised();
}

void Session::deliverRest() {
    chunker_.push(line_);
    line_.clear();
    while (!stop_.raised() && chunker_.rest(piece_)) {
        deliver(piece_);
    }
}

void Session::deliver(const std::string& piece) {
    callback_(piece.c_str());
    hooks_.call();
}

}  // namespace torven::positionlib
