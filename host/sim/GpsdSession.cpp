#include "GpsdSession.h"

#include "GpsdLimits.h"
#include "GpsdRecords.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

// How long a client that has been told everything may take to close its end.
constexpr std::chrono::seconds lingerLimit{1};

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

}  // namespace

GpsdRecord gpsdRecord(const std::string& object) {
    return std::make_shared<const std::string>(object + "\r\n");
}

GpsdSession::GpsdSession(asio::ip::tcp::socket connected, GpsdSessionOwner& server)
    : socket(std::move(connected)),
      lingering(socket.get_executor()),
      owner(server),
      peerName(nameOf(socket)) {}

void GpsdSession::start() {
    send(owner.version());
    read();
}

bool GpsdSession::watches(const std::string& device) const {
    return phase == Phase::Open && policy.enable && policy.json &&
           (policy.device.empty() || policy.device == device);
}

void GpsdSession::read() {
    socket.async_read_some(asio::buffer(incoming),
                           [self = shared_from_this()](const asio::error_code& error,
                                                       std::size_t count) {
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
        send(gpsdRecord(gpsdError("Request line longer than " +
                                  std::to_string(gpsdLongestRequest) + " bytes; disconnecting")));
        end();
        partial.clear();
        return;
    }
    for (const GpsdRequest& request : parseGpsdRequests(line)) {
        switch (request.kind) {
        case GpsdRequest::Kind::Version:
            send(owner.version());
            break;
        case GpsdRequest::Kind::Devices:
            send(owner.devices());
            break;
        case GpsdRequest::Kind::Watch: {
            const std::string refused =
                request.argument.is_null() ? std::string() : applyGpsdWatch(request.argument, policy);
            if (!refused.empty()) {
                send(gpsdRecord(gpsdError(refused)));
                break;
            }
            send(owner.devices());
            send(gpsdRecord(gpsdWatch(policy)));
            owner.watchChanged();
            break;
        }
        case GpsdRequest::Kind::Poll:
            send(owner.poll());
            break;
        case GpsdRequest::Kind::Invalid:
            send(gpsdRecord(gpsdError(request.error)));
            break;
        }
        if (phase != Phase::Open) {
            return;  // fallen behind while answering
        }
    }
}

void GpsdSession::send(const GpsdRecord& record) {
    if (phase != Phase::Open) {
        return;
    }
    if (backlog + record->size() > gpsdMostBacklog) {
        std::fprintf(stderr,
                     "torven-sim: gpsd client %s fell more than %zu KiB behind; disconnected\n",
                     peerName.c_str(), gpsdMostBacklog / 1024);
        close();
        return;
    }
    queue.push_back(record);
    backlog += record->size();
    if (!writing) {
        write();
    }
}

void GpsdSession::write() {
    writing = true;
    // The handler holds the record too: a close empties the queue while the write
    // may still be under way.
    GpsdRecord record = queue.front();
    asio::async_write(socket, asio::buffer(*record),
                      [self = shared_from_this(), record](const asio::error_code& error,
                                                          std::size_t) { self->written(error); });
}

void GpsdSession::written(const asio::error_code& error) {
    writing = false;
    if (error || phase == Phase::Closed) {
        close();
        return;
    }
    backlog -= queue.front()->size();
    queue.pop_front();
    if (!queue.empty()) {
        write();
    } else if (phase == Phase::Ending) {
        lingerThenClose();
    }
}

void GpsdSession::end() {
    if (phase != Phase::Open) {
        return;
    }
    phase = Phase::Ending;
    if (!writing) {
        lingerThenClose();
    }
}

// Our end is closed once everything is written, so the client reads it all and then
// the end of the stream; it closes its own end in turn, which ends the read. Closing
// at once instead could reset the connection and lose what it has not read yet.
void GpsdSession::lingerThenClose() {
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
    socket.close(ignored);
    queue.clear();
    backlog = 0;
    owner.closed(*this);
}

}  // namespace sim
