// Turns what the client receives into records, and counts them.
//
// Events arrive on the driver's event worker and are held until the delivery that
// caused them is done; they are then written in the order the client received them,
// never re-sorted, so that the output shows the order an application of the sensor
// is told things in.
#pragma once

#include "GpsdServer.h"
#include "Gpx.h"
#include "Output.h"
#include "SvgDrive.h"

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
