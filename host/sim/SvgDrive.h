// --svg FILE: a picture of the drive, one self-contained SVG written at the end of
// the run. Above, the track of the reported fixes on a local metric projection
// (east and north in metres from the middle of the track) with a scale bar, each
// fix's error radius as a circle around it and the stretches without a fix
// (INITIALIZING) drawn as dashed red lines from the last fix before to the first
// after; below, a time strip of the error radius and of the satellites used, the
// same stretches shaded.
#pragma once

#include "Records.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class SvgDrive {
public:
    // Opens a temporary file beside path (so that a run that fails or is stopped
    // leaves any earlier picture as it was); throws Failure when it cannot be written.
    explicit SvgDrive(const std::string& path);
    ~SvgDrive();
    SvgDrive(const SvgDrive&) = delete;
    SvgDrive& operator=(const SvgDrive&) = delete;

    // In the order the sensor raised them; one caller at a time.
    void point(const DataFields& fields);
    void state(SensorState state);

    // Draws what was reported into the temporary file and renames it over path;
    // throws Failure, leaving path as it was, when it cannot be written whole.
    void close();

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
    static std::string draw(const std::vector<Fix>& fixes, const std::vector<Gap>& gaps);

private:
    const std::string path;
    std::string partial;  // "<path>.tmp-XXXXXXXX", removed unless renamed
    std::FILE* file = nullptr;
    std::vector<Fix> fixes;
    std::vector<Gap> gaps;
    std::optional<std::uint64_t> firstTicks;
    bool inGap = false;
};

}  // namespace sim
