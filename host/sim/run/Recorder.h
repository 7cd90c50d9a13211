// Turns what the client receives into records, in a fixed order, and counts them.
//
// Events arrive on the driver's event worker and are held until the delivery that
// caused them is done; they are then written in the order the sensor raised them: a
// state change before the data report that came with it. The worker takes data
// before a state change when both are pending, so without this the order of the two
// would depend on how soon it woke.
#pragma once

#include "sinks/gpsd/GpsdServer.h"
#include "sinks/Gpx.h"
#include "sinks/Output.h"
#include "sinks/SvgDrive.h"

#include <standin/SensorClient.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace sim {

class Recorder {
public:
    Recorder(Output& to, GpxTrack* track, GpsdServer* server)
        : output(to), gpx(track), gpsd(server) {}

    // The picture of the drive, if --svg asks for one; before the first event.
    void setSvg(SvgDrive* drive) { svg = drive; }

    void properties(const Properties& properties);
    // On the posting thread.
    void onEvent(const standin::SensorEvent& event);
    // Writes the events held so far.
    void flush();
    void fields(const DataFields& fields);
    void summary(std::size_t deliveries, double seconds,
                 std::optional<std::size_t> unframedLines = std::nullopt,
                 bool interrupted = false);
    std::size_t dataEventCount();

    // Runs once, with the recorder's lock held, when a record or a track point could
    // not be written.
    void setWriteFailed(std::function<void()> callback);
    bool writeFailed();

private:
    void checkWrites();

    struct Held {
        bool isState;
        SensorState state;
        DataFields fields;
    };

    std::mutex lock;  // the output, the held events and the counts
    Output& output;
    GpxTrack* const gpx;     // null without --gpx
    GpsdServer* const gpsd;  // null without --gpsd
    SvgDrive* svg = nullptr;
    std::vector<Held> held;
    std::size_t dataEvents = 0;
    std::size_t stateEvents = 0;
    std::function<void()> failed;
    bool failedOnce = false;
};

}  // namespace sim
