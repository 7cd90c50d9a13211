// Serves the gpsd JSON protocol beside the normal output, so that any gpsd client
// can watch what the sensor reports: VERSION on connecting, answers to ?VERSION,
// ?DEVICES, ?WATCH and ?POLL, and a TPV and a SKY for each data report to every
// client that watches.
//
// It runs on a thread of its own. The recorder hands it each event and goes on at
// once: records are queued per client, within the bounds of GpsdLimits.h, so that
// no client can slow the driver or grow the host.
#pragma once

#include "cli/Options.h"
#include "sinks/Records.h"
#include "sinks/Sink.h"
#include "sinks/gpsd/GpsdRecords.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace sim {

class GpsdServer : public ClientSink {
public:
    // Listens and starts serving; throws Failure when it cannot listen there.
    // waitClients: how many watching clients enoughWatchers() waits for (0: none);
    // quietLimit: how long a client that does not watch may send nothing.
    GpsdServer(const GpsdListen& listen, GpsdDevice device, unsigned waitClients,
               std::chrono::milliseconds quietLimit);
    // finish(), if it has not run.
    ~GpsdServer() override;
    GpsdServer(const GpsdServer&) = delete;
    GpsdServer& operator=(const GpsdServer&) = delete;

    // Where it listens, with the port the system picked for port 0:
    // "127.0.0.1:2947", "[::1]:2947".
    const std::string& endpoint() const override { return listening; }

    // From any thread; each returns at once.
    void data(const DataFields& fields) override;
    void state(SensorState state) override;

    // A descriptor that becomes readable once waitClients clients watch at once.
    int enoughWatchers() const override;

    // Stops listening, lets each client take what it has been sent (for a second or
    // two at most), closes every connection and ends the thread.
    void finish() override;

private:
    class Core;
    std::unique_ptr<Core> core;
    std::string listening;
    std::thread thread;
};

}  // namespace sim
