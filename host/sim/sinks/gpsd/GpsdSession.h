// One gpsd client's connection, on the server's thread: it reads the client's
// request lines and answers them, and writes the records it is given through a
// queue of its own, bounded by what the client may fall behind.
#pragma once

#include "sinks/gpsd/GpsdRequests.h"

#include <asio.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>

namespace sim {

// A record with its line end, shared by every client it is queued for.
using GpsdRecord = std::shared_ptr<const std::string>;

GpsdRecord gpsdRecord(const std::string& object);

class GpsdSession;

// What a session asks of its server; called on the server's thread only.
class GpsdSessionOwner {
public:
    virtual GpsdRecord version() = 0;
    virtual GpsdRecord devices() = 0;
    virtual GpsdRecord poll() = 0;
    // The session's watch policy changed.
    virtual void watchChanged() = 0;
    // The session has closed its socket; the owner lets it go.
    virtual void closed(GpsdSession& session) = 0;

protected:
    ~GpsdSessionOwner() = default;
};

class GpsdSession : public std::enable_shared_from_this<GpsdSession> {
public:
    // The owner outlives every session it holds: it closes them before it goes.
    // quietLimit: how long a client that does not watch may go without a request
    // before it is told so and disconnected, so that silent clients cannot hold
    // every slot.
    GpsdSession(asio::ip::tcp::socket socket, GpsdSessionOwner& owner,
                std::chrono::milliseconds quietLimit);

    // Sends VERSION and starts reading.
    void start();
    // Writes the records, or queues what the socket does not take now; a client
    // whose queue grows past the backlog's bound is disconnected instead.
    void send(std::initializer_list<GpsdRecord> records);
    // Whether the client takes JSON reports of this device.
    bool watches(const std::string& device) const;
    // Whether it takes NMEA sentences of this device ("nmea":true or "raw":1).
    bool watchesNmea(const std::string& device) const;
    // Writes out what is queued, then closes; a client that does not close its end
    // soon after is closed anyway.
    void end();
    // At once, whatever is queued.
    void close();

    const std::string& peer() const { return peerName; }

private:
    // Ending: writing out what is queued; Lingering: waiting for the client to close.
    enum class Phase { Open, Ending, Lingering, Closed };

    void read();
    void received(std::size_t count);
    // No more bytes from the client are waiting to be read.
    bool nothingMoreWaiting();
    void answer(const std::string& line);
    void queue(const GpsdRecord& record);
    // Writes what the socket takes without waiting, then waits for room for the rest.
    void flush();
    void lingerThenClose();
    // From now on, unless the client watches.
    void restartQuietTime();

    asio::ip::tcp::socket socket;
    asio::steady_timer lingering;
    asio::steady_timer quiet;
    const std::chrono::milliseconds quietLimit;
    GpsdSessionOwner& owner;
    std::string peerName;
    Phase phase = Phase::Open;
    GpsdWatchPolicy policy;

    std::array<char, 1024> incoming{};
    std::string partial;  // a request line still without its end

    // What the socket has not taken yet; the front record may be part written.
    std::deque<GpsdRecord> queued;
    std::size_t frontWritten = 0;
    std::size_t backlog = 0;  // bytes still to write
    bool waitingForRoom = false;
};

}  // namespace sim
