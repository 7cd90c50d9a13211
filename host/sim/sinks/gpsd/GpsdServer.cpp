#include "sinks/gpsd/GpsdServer.h"

#include "run/Failure.h"
#include "sinks/TerminalLine.h"
#include "sinks/gpsd/GpsdLimits.h"
#include "sinks/gpsd/GpsdNmea.h"
#include "sinks/gpsd/GpsdSession.h"

#include <asio.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace sim {
namespace {

// How long the clients have, once the run is over, to take what they were sent.
constexpr std::chrono::seconds finishLimit{3};
// After a failed accept (out of descriptors, say), before the next.
constexpr std::chrono::milliseconds acceptRetry{100};
// Refusals are said at most once in this time, with how many there were, so that a
// flood of connections cannot flood standard error.
constexpr std::chrono::seconds refusalReport{1};

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

}  // namespace

// Everything below runs on the server's thread but for the constructor, the
// destructor and the three calls that post to it.
class GpsdServer::Core final : public GpsdSessionOwner {
public:
    Core(const GpsdListen& listen, GpsdDevice served, unsigned watchersWanted,
         std::chrono::milliseconds quietLimit);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    std::string endpoint() const { return endpointText(acceptor.local_endpoint()); }
    int enoughWatchers() const { return watchersReached; }
    void run();

    void post(const DataFields& fields) {
        asio::post(io, [this, fields] { onData(fields); });
    }
    void post(SensorState state) {
        asio::post(io, [this, state] { onState(state); });
    }
    void postFinish() {
        asio::post(io, [this] { onFinish(); });
    }

private:
    void accept();
    void accepted(const asio::error_code& error, asio::ip::tcp::socket socket);
    void refuse(asio::ip::tcp::socket& socket);
    void holdRefusalReports();
    void reportHeldRefusals();
    void onData(const DataFields& fields);
    void onState(SensorState state);
    void onFinish();
    int modeOf(const DataFields& fields) const;
    void toWatchers(std::initializer_list<GpsdRecord> records);
    bool anyWatcher() const;
    void toNmeaWatchers(const DataFields& fields);

    GpsdRecord version() override { return versionRecord; }
    GpsdRecord devices() override;
    GpsdRecord poll() override;
    void watchChanged() override;
    void closed(GpsdSession& session) override;

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer retry;
    asio::steady_timer deadline;
    asio::steady_timer refusalTimer;
    bool refusalsHeld = false;     // one was said less than refusalReport ago
    std::size_t heldRefusals = 0;  // refused since, not said yet
    std::vector<std::shared_ptr<GpsdSession>> sessions;
    bool finishing = false;
    const std::chrono::milliseconds quietLimit;

    const GpsdDevice device;
    const std::string activated;
    const GpsdRecord versionRecord;
    const unsigned waitClients;
    int watchersReached = -1;  // an eventfd, written once
    bool reached = false;

    // The last report, for ?POLL, and whether the sensor has left READY since.
    std::optional<DataFields> last;
    bool notReady = false;
};

GpsdServer::Core::Core(const GpsdListen& listen, GpsdDevice served, unsigned watchersWanted,
                       std::chrono::milliseconds quietFor)
    : work(asio::make_work_guard(io)),
      acceptor(io),
      retry(io),
      deadline(io),
      refusalTimer(io),
      quietLimit(quietFor),
      device(std::move(served)),
      activated(gpsdNow()),
      versionRecord(gpsdRecord(gpsdVersion())),
      waitClients(watchersWanted) {
    const std::string where =
        (listen.address.find(':') != std::string::npos ? "[" + listen.address + "]"
                                                       : listen.address) +
        ":" + std::to_string(listen.port);
    watchersReached = eventfd(0, EFD_CLOEXEC);
    if (watchersReached < 0) {
        throw Failure(std::string("cannot serve gpsd clients: ") + std::strerror(errno));
    }
    asio::error_code error;
    const asio::ip::address address = asio::ip::make_address(listen.address, error);
    const asio::ip::tcp::endpoint endpoint(address, listen.port);
    if (!error) {
        acceptor.open(endpoint.protocol(), error);
    }
    if (!error) {
        // So that a run can follow another on the same port at once.
        acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        ::close(watchersReached);
        throw Failure("cannot serve gpsd clients on " + where + ": " + error.message());
    }
    accept();
}

GpsdServer::Core::~Core() { ::close(watchersReached); }

void GpsdServer::Core::run() {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& failure) {
            // Out of memory in a handler, most likely: that client's answer is lost,
            // the others go on.
            warn("torven-sim: serving gpsd clients: %s\n", failure.what());
        }
    }
}

void GpsdServer::Core::accept() {
    acceptor.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
        accepted(error, std::move(socket));
    });
}

void GpsdServer::Core::accepted(const asio::error_code& error, asio::ip::tcp::socket socket) {
    if (finishing || error == asio::error::operation_aborted) {
        return;
    }
    if (error) {
        retry.expires_after(acceptRetry);
        retry.async_wait([this](const asio::error_code& waited) {
            if (!waited && !finishing) {
                accept();
            }
        });
        return;
    }
    if (sessions.size() >= gpsdMostClients) {
        refuse(socket);
    } else {
        auto session = std::make_shared<GpsdSession>(std::move(socket), *this, quietLimit);
        sessions.push_back(session);
        session->start();
    }
    accept();
}

// Told why in one line, written at once: the socket is new, so its buffer has room.
void GpsdServer::Core::refuse(asio::ip::tcp::socket& socket) {
    static const std::string refusal =
        gpsdError("Too many clients: " + std::to_string(gpsdMostClients) + " are connected") +
        "\r\n";
    asio::error_code ignored;
    if (refusalsHeld) {
        ++heldRefusals;
    } else {
        const asio::ip::tcp::endpoint far = socket.remote_endpoint(ignored);
        warn("torven-sim: gpsd client %s refused: %zu clients are connected\n",
                     endpointText(far).c_str(), gpsdMostClients);
        holdRefusalReports();
    }
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(refusal), ignored);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void GpsdServer::Core::holdRefusalReports() {
    refusalsHeld = true;
    refusalTimer.expires_after(refusalReport);
    refusalTimer.async_wait([this](const asio::error_code& error) {
        if (error) {
            return;  // finishing: said there
        }
        refusalsHeld = false;
        if (heldRefusals > 0) {
            reportHeldRefusals();
            holdRefusalReports();
        }
    });
}

void GpsdServer::Core::reportHeldRefusals() {
    if (heldRefusals > 0) {
        warn(
                     "torven-sim: %zu more gpsd client%s refused: %zu clients are connected\n",
                     heldRefusals, heldRefusals == 1 ? "" : "s", gpsdMostClients);
        heldRefusals = 0;
    }
}

// While the sensor is not READY, its last report is no fix.
int GpsdServer::Core::modeOf(const DataFields& fields) const {
    return notReady ? 1 : gpsdMode(fields);
}

void GpsdServer::Core::onData(const DataFields& fields) {
    if (finishing) {
        return;
    }
    last = fields;
    // Formatted only for someone to read: most reports of a replay have no watcher.
    if (anyWatcher()) {
        toWatchers({gpsdRecord(gpsdTpv(device.path, fields, modeOf(fields))),
                    gpsdRecord(gpsdSky(device.path, fields))});
    }
    toNmeaWatchers(fields);
}

// Made only when a client asks for them.
void GpsdServer::Core::toNmeaWatchers(const DataFields& fields) {
    GpsdRecord sentences;
    const std::vector<std::shared_ptr<GpsdSession>> clients = sessions;
    for (const std::shared_ptr<GpsdSession>& client : clients) {
        if (client->watchesNmea(device.path)) {
            if (!sentences) {
                sentences = std::make_shared<const std::string>(
                    gpsdNmeaSentences(fields, modeOf(fields)));
            }
            client->send({sentences});
        }
    }
}

// The sensor reports nothing while it has no fix (in a tunnel, asleep): watchers are
// told at once that the last fix is gone, with a TPV of that fix in mode 1, and NMEA
// watchers with sentences of no fix (GGA quality 0, RMC V, GSA 1).
void GpsdServer::Core::onState(SensorState state) {
    const bool leavingReady = !notReady && state != SENSOR_STATE_READY;
    notReady = state != SENSOR_STATE_READY;
    if (!leavingReady || !last || finishing) {
        return;
    }
    if (anyWatcher()) {
        toWatchers({gpsdRecord(gpsdTpv(device.path, *last, modeOf(*last)))});
    }
    toNmeaWatchers(*last);
}

bool GpsdServer::Core::anyWatcher() const {
    return std::any_of(sessions.begin(), sessions.end(),
                       [this](const std::shared_ptr<GpsdSession>& client) {
                           return client->watches(device.path);
                       });
}

void GpsdServer::Core::toWatchers(std::initializer_list<GpsdRecord> records) {
    // A copy: a client that falls behind here leaves the list.
    const std::vector<std::shared_ptr<GpsdSession>> clients = sessions;
    for (const std::shared_ptr<GpsdSession>& client : clients) {
        if (client->watches(device.path)) {
            client->send(records);
        }
    }
}

void GpsdServer::Core::onFinish() {
    finishing = true;
    work.reset();
    asio::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    refusalTimer.cancel();
    reportHeldRefusals();
    if (sessions.empty()) {
        return;
    }
    deadline.expires_after(finishLimit);
    deadline.async_wait([this](const asio::error_code& error) {
        if (error) {
            return;  // every client went in time
        }
        const std::vector<std::shared_ptr<GpsdSession>> clients = sessions;
        for (const std::shared_ptr<GpsdSession>& client : clients) {
            client->close();
        }
    });
    const std::vector<std::shared_ptr<GpsdSession>> clients = sessions;
    for (const std::shared_ptr<GpsdSession>& client : clients) {
        client->end();
    }
}

GpsdRecord GpsdServer::Core::devices() {
    return gpsdRecord(gpsdDevices(device, activated, last.has_value()));
}

GpsdRecord GpsdServer::Core::poll() {
    return gpsdRecord(gpsdPoll(
        gpsdNow(), last ? gpsdTpv(device.path, *last, modeOf(*last)) : gpsdEmptyTpv(device.path),
        last ? gpsdSky(device.path, *last) : gpsdEmptySky(device.path)));
}

void GpsdServer::Core::watchChanged() {
    const auto watching = std::count_if(sessions.begin(), sessions.end(),
                                        [this](const std::shared_ptr<GpsdSession>& client) {
                                            return client->watches(device.path) ||
                                                   client->watchesNmea(device.path);
                                        });
    if (!reached && waitClients > 0 && static_cast<unsigned>(watching) >= waitClients) {
        reached = true;
        const std::uint64_t one = 1;
        const ssize_t ignored = write(watchersReached, &one, sizeof one);
        static_cast<void>(ignored);
    }
}

void GpsdServer::Core::closed(GpsdSession& session) {
    const auto found = std::find_if(sessions.begin(), sessions.end(),
                                    [&session](const std::shared_ptr<GpsdSession>& client) {
                                        return client.get() == &session;
                                    });
    if (found != sessions.end()) {
        sessions.erase(found);
    }
    if (finishing && sessions.empty()) {
        deadline.cancel();
    }
}

GpsdServer::GpsdServer(const GpsdListen& listen, GpsdDevice device, unsigned waitClients,
                       std::chrono::milliseconds quietLimit)
    : core(std::make_unique<Core>(listen, std::move(device), waitClients, quietLimit)),
      listening(core->endpoint()),
      thread([this] { core->run(); }) {}

GpsdServer::~GpsdServer() { finish(); }

void GpsdServer::data(const DataFields& fields) { core->post(fields); }

void GpsdServer::state(SensorState state) { core->post(state); }

int GpsdServer::enoughWatchers() const { return core->enoughWatchers(); }

void GpsdServer::finish() {
    if (thread.joinable()) {
        core->postFinish();
        thread.join();
    }
}

}  // namespace sim
