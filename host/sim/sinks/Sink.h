// Where a run's records go: the recorder hands each sink, in the order of its list,
// every record of the run. A sink takes what it shows and leaves the rest (a GPX
// track has no use for the properties). Calls come one at a time: the recorder
// serialises them.
#pragma once

#include "sinks/Records.h"

#include <string>

namespace sim {

class Sink {
public:
    virtual ~Sink() = default;
    virtual void properties(const Properties& /*properties*/) {}
    virtual void state(SensorState /*state*/) {}
    virtual void data(const DataFields& /*fields*/) {}    // a data-updated event
    virtual void fields(const DataFields& /*fields*/) {}  // a --poll read
    virtual void summary(const Summary& /*summary*/) {}

    // The error (errno) of the first record that could not be written whole, 0 while
    // each one was; a write that failed ends the run.
    virtual int writeError() const { return 0; }
    // Once the run has ended, unless it failed: what was written is put in place of
    // the file it names. Throws Failure when it cannot be.
    virtual void close() {}
};

// A sink with clients of its own (the gpsd server): a replay may wait for them
// before it starts, and they take the last reports once the run is over.
class ClientSink : public Sink {
public:
    // Where the clients connect, to be said.
    virtual const std::string& endpoint() const = 0;
    // A descriptor that becomes readable once enough clients watch.
    virtual int enoughWatchers() const = 0;
    // After the summary: the clients take what they have been sent, and go.
    virtual void finish() = 0;
};

}  // namespace sim
