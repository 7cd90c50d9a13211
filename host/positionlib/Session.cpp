#include "Session.h"

#include "Sources.h"
#include "Trace.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace torven::positionlib {

Session::Session(const Settings& settings, UniqueFd source, SentenceCallback callback,
                 HookSlot& handOvers, HookSlot& hooks, EndHookSlot& ends)
    : pace_(settings.pace),
      sourceSetting_(settings.source),
      reconnect_(settings.reconnect && isLive(settings.source)),
      source_(std::move(source)),
      callback_(callback),
      handOvers_(handOvers),
      hooks_(hooks),
      ends_(ends),
      chunker_(settings.chunking) {
    if (settings.emulateModem) {
        emulation_.emplace();
    }
}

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
        case ReadResult::Outcome::Data:
            backoff_.reset();
            if (isGpsd(std::string_view(buffer, read.count))) {
                traceLine(sourceName(sourceSetting_) +
                          " is a gpsd: it sent its JSON VERSION banner, not NMEA text; "
                          "give its NMEA through standard input instead (gpspipe -r HOST:PORT | "
                          "torven-sim -)");
                ends_.call(true);
                return;
            }
            if (!feed(std::string_view(buffer, read.count))) {
                return;
            }
            continue;
        case ReadResult::Outcome::Failed:
        case ReadResult::Outcome::End:
            break;
        }
        const bool failed = read.outcome == ReadResult::Outcome::Failed;
        const std::string name = sourceName(sourceSetting_);
        // A capture's end is the end of the replay, not news.
        std::string why;
        if (failed) {
            why = "cannot read from " + name + ": " + read.error;
        } else if (isLive(sourceSetting_)) {
            why = sourceSetting_.kind == SourceKind::Tcp ? name + " closed the connection"
                                                         : name + " went away";
        }
        deliverRest();
        if (stop_.raised()) {
            return;
        }
        if (!reconnect_) {
            if (!why.empty()) {
                traceLine(why);
            }
            ends_.call(failed);
            return;
        }
        source_.reset();
        if (!reopen(why)) {
            return;
        }
    }
}

// gpsd greets each client with its VERSION record before anything else: a TCP
// source that opens so will never send NMEA, however long it is read or reconnected.
// Decided on the connection's first bytes, gathered while they could still be it.
bool Session::isGpsd(std::string_view bytes) {
    static constexpr std::string_view banner = "{\"class\":\"VERSION\",";
    if (sourceSetting_.kind != SourceKind::Tcp || openingDecided_) {
        return false;
    }
    opening_.append(bytes.substr(0, banner.size() - opening_.size()));
    if (banner.substr(0, opening_.size()) != opening_) {
        openingDecided_ = true;
    } else if (opening_.size() == banner.size()) {
        return true;
    }
    return false;
}

bool Session::reopen(std::string why) {
    const bool tcp = sourceSetting_.kind == SourceKind::Tcp;
    const char* again = tcp ? "reconnecting" : "reopening";
    for (;;) {
        const std::chrono::seconds pause = backoff_.next();
        traceLine(why + "; " + again + " in " + std::to_string(pause.count()) + " s");
        if (stop_.sleepFor(pause) == StopSignal::Wake::Stopped) {
            return false;
        }
        std::string error;
        UniqueFd reopened = openSource(sourceSetting_, error, stop_.descriptor());
        if (stop_.raised()) {
            return false;
        }
        if (reopened) {
            source_ = std::move(reopened);
            opening_.clear();
            openingDecided_ = false;
            traceLine((tcp ? "reconnected to " : "reopened ") + sourceName(sourceSetting_));
            return true;
        }
        why = error;
        again = "retrying";
    }
}

bool Session::feed(std::string_view bytes) {
    if (!emulation_) {
        return feedAsRead(bytes);
    }
    emulated_.clear();
    emulation_->push(bytes, emulated_);
    return feedAsRead(emulated_);
}

bool Session::feedAsRead(std::string_view bytes) {
    if (pace_ == Pace::Realtime) {
        return feedPaced(bytes);
    }
    chunker_.push(bytes);
    return deliverReady();
}

// Whole lines (ended by LF or CR) go to the chunker, each after the pause its time
// asks for, so that the cuts after a pause wait with it.
bool Session::feedPaced(std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t end = bytes.find_first_of("\r\n");
        const size_t length = std::min(end == std::string_view::npos ? bytes.size() : end + 1,
                                       longestLine - line_.size());
        line_.append(bytes.substr(0, length));
        bytes.remove_prefix(length);
        if (line_.back() != '\n' && line_.back() != '\r' && line_.size() < longestLine) {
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
    if (emulation_) {
        emulated_.clear();
        emulation_->finish(emulated_);
        // A paced line waits for its pause as any other.
        if (!feedAsRead(emulated_)) {
            return;
        }
    }
    chunker_.push(line_);
    line_.clear();
    while (!stop_.raised() && chunker_.rest(piece_)) {
        deliver(piece_);
    }
}

void Session::deliver(const std::string& piece) {
    handOvers_.call();
    callback_(piece.c_str());
    hooks_.call();
}

}  // namespace torven::positionlib
