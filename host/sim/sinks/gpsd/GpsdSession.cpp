#include "sinks/gpsd/GpsdSession.h"

#include "sinks/TerminalLine.h"
#include "sinks/gpsd/GpsdLimits.h"
#include "sinks/gpsd/GpsdRecords.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sim {
namespace {

// How long a client that has been told everything may take to close its end.
constexpr std::chrono::seconds lingerLimit{1};
// The most records one write takes from the queue.
constexpr std::size_t recordsPerWrite = 64;

std::string nameOf(const asio::ip::tcp::socket& socket) {
    asio::error_code error;
    const asio::ip::tcp::endpoint far = socket.remote_endpoint(error);
    if (error) {
        return "(gone)";
    }
    const std::string address = far.address().to_string();
    return (far.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(far.port());
}

// Commands that end with their ";" and read whole: nothing more is to come for them.
bool completeWithoutLineEnd(const std::string& text) {
    if (text.empty() || text.back() != ';') {
        return false;
    }
    const std::vector<GpsdRequest> requests = parseGpsdRequests(text);
    return !requests.empty() &&
           std::none_of(requests.begin(), requests.end(), [](const GpsdRequest& request) {
               return request.kind == GpsdRequest::Kind::Invalid;
           });
}

}  // namespace

GpsdRecord gpsdRecord(const std::string& object) {
    return std::make_shared<const std::string>(object + "\r\n");
}

GpsdSession::GpsdSession(asio::ip::tcp::socket connected, GpsdSessionOwner& server,
                         std::chrono::milliseconds quietFor)
    : socket(std::move(connected)),
      lingering(socket.get_executor()),
      quiet(socket.get_executor()),
      quietLimit(quietFor),
      owner(server),
      peerName(nameOf(socket)) {
    asio::error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(gpsdSocketBuffer), ignored);
    // Writes are whole answers and reports already: none should wait for the one
    // before to be acknowledged.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Written to at once, without waiting: only what the socket refuses is queued.
    socket.non_blocking(true, ignored);
}

void GpsdSession::start() {
    send({owner.version()});
    restartQuietTime();
    read();
}

void GpsdSession::restartQuietTime() {
    if (phase != Phase::Open || (policy.enable && (policy.json || policy.nmea || policy.raw > 0))) {
        quiet.cancel();
        return;
    }
    quiet.expires_after(quietLimit);
    quiet.async_wait([self = shared_from_this()](const asio::error_code& error) {
        if (error || self->phase != Phase::Open) {
            return;  // a request came, the client watches, or it has gone
        }
        const auto seconds = std::chrono::duration<double>(self->quietLimit).count();
        char said[96];
        std::snprintf(said, sizeof said, "No request for %g s and not watching; disconnecting",
                      seconds);
        self->send({gpsdRecord(gpsdError(said))});
        self->end();
    });
}

bool GpsdSession::watches(const std::string& device) const {
    return phase == Phase::Open && policy.enable && policy.json &&
           (policy.device.empty() || policy.device == device);
}

bool GpsdSession::nothingMoreWaiting() {
    asio::error_code error;
    return socket.available(error) == 0 && !error;
}

bool GpsdSession::watchesNmea(const std::string& device) const {
    return phase == Phase::Open && policy.enable && (policy.nmea || policy.raw > 0) &&
           (policy.device.empty() || policy.device == device);
}

void GpsdSession::read() {
    socket.async_read_some(
        asio::buffer(incoming),
        [self = shared_from_this()](const asio::error_code& error, std::size_t count) {
            if (error) {
                // The client has gone, or its end is closed.
                self->close();
                return;
            }
            self->received(count);
            if (self->phase != Phase::Closed) {
                self->read();
            }
        });
}

void GpsdSession::received(std::size_t count) {
    if (phase != Phase::Open) {
        return;  // ending: what the client still says is not answered
    }
    std::size_t at = 0;
    while (at < count && phase == Phase::Open) {
        const char* const start = incoming.data() + at;
        const void* const found = std::memchr(start, '\n', count - at);
        const std::size_t length =
            found != nullptr ? static_cast<const char*>(found) - start : count - at;
        partial.append(start, length);
        at += length + (found != nullptr ? 1 : 0);
        if (found == nullptr) {
            // A CR may still be waiting for its LF.
            if (partial.size() > gpsdLongestRequest + 1) {
                answer(partial);
                partial.clear();
            } else if (nothingMoreWaiting() && completeWithoutLineEnd(partial)) {
                // gpsd reads commands as they come, and a gpsd relaying this one sends
                // its WATCH without a line end: once nothing more has come, commands
                // ended by their ";" are answered.
                answer(partial);
                partial.clear();
            }
            break;
        }
        if (!partial.empty() && partial.back() == '\r') {
            partial.pop_back();
        }
        answer(partial);
        partial.clear();
    }
}

void GpsdSession::answer(const std::string& line) {
    if (line.size() > gpsdLongestRequest) {
        send({gpsdRecord(gpsdError("Request line longer than " +
                                   std::to_string(gpsdLongestRequest) + " bytes; disconnecting"))});
        end();
        return;
    }
    // The answers to one line go out together.
    for (const GpsdRequest& request : parseGpsdRequests(line)) {
        switch (request.kind) {
            case GpsdRequest::Kind::Version:
                queue(owner.version());
                break;
            case GpsdRequest::Kind::Devices:
                queue(owner.devices());
                break;
            case GpsdRequest::Kind::Watch: {
                const std::string refused = request.argument.is_null()
                                                ? std::string()
                                                : applyGpsdWatch(request.argument, policy);
                if (!refused.empty()) {
                    queue(gpsdRecord(gpsdError(refused)));
                    break;
                }
                queue(owner.devices());
                queue(gpsdRecord(gpsdWatch(policy)));
                owner.watchChanged();
                break;
            }
            case GpsdRequest::Kind::Poll:
                queue(owner.poll());
                break;
            case GpsdRequest::Kind::Invalid:
                queue(gpsdRecord(gpsdError(request.error)));
                break;
        }
    }
    restartQuietTime();
    flush();
}

void GpsdSession::send(std::initializer_list<GpsdRecord> records) {
    for (const GpsdRecord& record : records) {
        queue(record);
    }
    flush();
}

void GpsdSession::queue(const GpsdRecord& record) {
    if (phase == Phase::Open) {
        queued.push_back(record);
        backlog += record->size();
    }
}

void GpsdSession::flush() {
    if (phase == Phase::Closed) {
        return;
    }
    while (!queued.empty()) {
        std::vector<asio::const_buffer> buffers;
        for (std::size_t i = 0; i < queued.size() && i < recordsPerWrite; ++i) {
            buffers.push_back(asio::buffer(*queued[i]) + (i == 0 ? frontWritten : 0));
        }
        asio::error_code error;
        std::size_t written = socket.write_some(buffers, error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            break;
        }
        if (error) {
            close();  // the client has gone
            return;
        }
        backlog -= written;
        while (written > 0) {
            const std::size_t rest = queued.front()->size() - frontWritten;
            const std::size_t taken = std::min(rest, written);
            frontWritten += taken;
            written -= taken;
            if (frontWritten == queued.front()->size()) {
                queued.pop_front();
                frontWritten = 0;
            }
        }
    }
    if (queued.empty()) {
        if (phase == Phase::Ending) {
            lingerThenClose();
        }
        return;
    }
    if (backlog > gpsdMostBacklog) {
        warn(
                     "torven-sim: gpsd client %s fell more than %zu KiB behind; disconnected\n",
                     peerName.c_str(), gpsdMostBacklog / 1024);
        close();
        return;
    }
    if (!waitingForRoom) {
        waitingForRoom = true;
        socket.async_wait(asio::ip::tcp::socket::wait_write,
                          [self = shared_from_this()](const asio::error_code& error) {
                              self->waitingForRoom = false;
                              if (error) {
                                  self->close();
                                  return;
                              }
                              self->flush();
                          });
    }
}

void GpsdSession::end() {
    if (phase != Phase::Open) {
        return;
    }
    phase = Phase::Ending;
    quiet.cancel();
    if (queued.empty()) {
        lingerThenClose();
    }
}

// Our end is closed once everything is written, so the client reads it all and then
// the end of the stream; it closes its own end in turn, which ends the read. Closing
// at once instead could reset the connection and lose what it has not read yet.
void GpsdSession::lingerThenClose() {
    phase = Phase::Lingering;
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    lingering.expires_after(lingerLimit);
    lingering.async_wait([self = shared_from_this()](const asio::error_code& error) {
        if (!error) {
            self->close();
        }
    });
}

void GpsdSession::close() {
    if (phase == Phase::Closed) {
        return;
    }
    phase = Phase::Closed;
    asio::error_code ignored;
    lingering.cancel();
    quiet.cancel();
    socket.close(ignored);
    queued.clear();
    backlog = 0;
    owner.closed(*this);
}

}  // namespace sim
