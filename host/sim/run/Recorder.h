// Turns what the client receives into records, counts them, and hands each to every
// sink of its list (the table or JSON Lines first, then the track, the gpsd clients,
// the picture: whatever the run asked for).
//
// Events arrive on the driver's event worker and are held until the delivery that
// caused them is done; they are then written in the order the client received them,
// never re-sorted, so that the output shows the order an application of the sensor
// is told things in.
#pragma once

#include "sinks/Sink.h"

#include <standin/SensorClient.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace sim {

class Recorder {
public:
    // The sinks, in the order they are handed each record; they outlive the recorder.
    explicit Recorder(std::vector<Sink*> to) : sinks(std::move(to)) {}

    void properties(const Properties& properties);
    // On the posting thread.
    void onEvent(const standin::SensorEvent& event);
    // Writes the events held so far.
    void flush();
    void fields(const DataFields& fields);
    void summary(std::size_t deliveries, double seconds,
                 std::optional<std::size_t> unframedLines = std::nullopt,
                 bool interrupted = false,
                 std::optional<SentenceCounts> sentences = std::nullopt);
    std::size_t dataEventCount();
    // What the summary says besides the counts: set before it.
    void setEmulatedModem(bool on);
    void setSkippedBytes(std::optional<std::uint64_t> bytes);

    // Runs once, with the recorder's lock held, when a record could not be written.
    void setWriteFailed(std::function<void()> callback);
    bool writeFailed();

private:
    template <typename Call>
    void toEach(Call&& call) {
        for (Sink* const sink : sinks) {
            call(*sink);
        }
    }
    void checkWrites();

    struct Held {
        bool isState;
        SensorState state;
        DataFields fields;
    };

    std::mutex lock;  // the sinks, the held events and the counts
    const std::vector<Sink*> sinks;
    std::vector<Held> held;
    std::size_t dataEvents = 0;
    std::size_t stateEvents = 0;
    std::function<void()> failed;
    bool failedOnce = false;
    bool emulatedModem = false;
    std::optional<std::uint64_t> skippedBytes;
};

}  // namespace sim
