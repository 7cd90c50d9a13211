// --svg FILE: a picture of the drive, one self-contained SVG written at the end of
// the run. Above, the track of the reported fixes on a local metric projection
// (east and north in metres from the middle of the track) with a scale bar, each
// fix's error radius as a circle around it, all of them inside the map, and the
// stretches without a fix (INITIALIZING) drawn as dashed red lines from the last fix
// before to the first after; below, a time strip of the error radius and of the
// satellites used, the same stretches shaded, with marks on its axes, its date and
// clock times; under it a legend of the start, the end and the stretches without a
// fix, with their length. Each part is clipped to its own frame. A long drive is thinned as it comes to what the picture can
// show, so that neither the picture nor what it is drawn from grows with the drive.
#pragma once

#include "sinks/Records.h"
#include "sinks/ReplacedFile.h"
#include "sinks/Sink.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class SvgDrive : public Sink {
public:
    // The fixes drawn at most, however many were reported: half of them after a
    // thinning, each fix then standing for two.
    static constexpr std::size_t mostDrawn = 5000;

    // Starts the picture beside path (ReplacedFile.h), so that a run that fails or is
    // stopped leaves any earlier picture as it was; throws Failure when it cannot be
    // written, or path holds anything but a regular file.
    explicit SvgDrive(const std::string& path);
    SvgDrive(const SvgDrive&) = delete;
    SvgDrive& operator=(const SvgDrive&) = delete;

    // In the order the sensor raised them; one caller at a time.
    void data(const DataFields& fields) override;
    void state(SensorState state) override;

    // Draws what was reported and puts it in place of path; throws Failure, leaving
    // path as it was, when it cannot be written whole.
    void close() override;

    // The picture of these fixes and stretches, as close() writes it.
    struct Fix {
        double seconds;  // since the first fix
        double latitude;
        double longitude;
        std::optional<double> errorRadius;
        std::optional<double> satellites;
    };
    struct Gap {
        std::size_t after;  // the index of the last fix before it
        bool open;          // no fix came after it
    };
    // reported: how many fixes they stand for, when more than were drawn; start: the
    // time of the first (FILETIME ticks), for the clock times on the time strip.
    static std::string draw(const std::vector<Fix>& fixes, const std::vector<Gap>& gaps,
                            std::size_t reported = 0,
                            std::optional<std::uint64_t> start = std::nullopt);

private:
    struct Kept {
        Fix fix;
        bool gapAfter;  // a stretch without a fix came between it and the next one kept
    };
    // Every other fix, the last one kept: a gap after one that goes passes to the one
    // before it.
    void thin();

    const std::string path;
    ReplacedFile file;
    bool closed = false;
    std::vector<Kept> kept;
    std::size_t reported = 0;
    std::optional<std::uint64_t> firstTicks;
};

}  // namespace sim
