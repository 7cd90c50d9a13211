// Each reported fix as a point of one GPX 1.1 track: time, position, elevation from
// the sea-level altitude, the geoid's height above the ellipsoid, the fix type,
// satellites and dilutions, and the horizontal error radius in an extension of our
// own.
#pragma once

#include "Records.h"

#include <cstdio>
#include <string>

namespace sim {

class GpxTrack {
public:
    // Creates or replaces the file; throws Failure when it cannot.
    explicit GpxTrack(const std::string& path);
    // Ends the document.
    ~GpxTrack();
    GpxTrack(const GpxTrack&) = delete;
    GpxTrack& operator=(const GpxTrack&) = delete;

    // A fix without a position, or with one out of range, has no point.
    void point(const DataFields& fields);

private:
    std::FILE* file;
};

}  // namespace sim
