// Each reported fix as a point of one GPX 1.1 track, a segment for each stretch of
// fixes (the schema's advice: a new one after each loss of the fix): time, position, elevation from
// the sea-level altitude, the geoid's height above the ellipsoid, the fix type,
// satellites and dilutions, and the horizontal error radius in an extension of our
// own.
#pragma once

#include "sinks/Records.h"
#include "sinks/ReplacedFile.h"
#include "sinks/Sink.h"

#include <atomic>
#include <string>

namespace sim {

class GpxTrack : public Sink {
public:
    // Starts the track beside the file (ReplacedFile.h), or in place on a device or
    // a FIFO; throws Failure when it cannot.
    explicit GpxTrack(const std::string& path);
    // Without close(): the named file stays as it was.
    ~GpxTrack() override = default;
    GpxTrack(const GpxTrack&) = delete;
    GpxTrack& operator=(const GpxTrack&) = delete;

    // A fix without a position, or with one out of range, has no point.
    void data(const DataFields& fields) override;
    // The sensor leaving READY is a stretch without a fix: the points after it go in
    // a segment of their own, so that no reader draws a line across the gap.
    void state(SensorState state) override;

    // The error (errno) of the first write that failed, 0 while none has. Nothing
    // more is written after it.
    int writeError() const override { return error.load(); }

    // Ends the document and puts it in place of the named file. Throws Failure when a
    // write or the close failed: a track cut short is a failed run.
    void close() override;

private:
    void put(const std::string& text);

    const std::string path;
    ReplacedFile file;
    bool closed = false;
    bool segmentHasPoints = false;
    bool segmentEnded = false;  // a stretch without a fix since its last point
    std::atomic<int> error{0};
};

}  // namespace sim
