// The picture's local metric projection: east and north in metres from the middle
// of the track, north up. Longitudes are taken from the first fix's, so that a
// drive across the antimeridian is one stretch drawn around its own middle.
#pragma once

#include <vector>

namespace sim {

class MapProjection {
public:
    struct Place {
        double latitude;
        double longitude;
    };

    // places: at least one.
    explicit MapProjection(const std::vector<Place>& places);

    double east(const Place& place) const;
    double north(const Place& place) const;
    // The track's extent in metres, at least 1 each way.
    double spanEast() const { return widest; }
    double spanNorth() const { return tallest; }
    // The middle, its longitude from -180 up to but not including 180.
    double middleLatitude() const { return latitude; }
    double middleLongitude() const { return longitude; }

private:
    double fromReference(double longitudeThere) const;

    double reference;  // the first fix's longitude
    double latitude;
    double offset;     // the middle's longitude, from the reference
    double longitude;
    double across;     // metres east per metre north at the middle latitude
    double widest;
    double tallest;
};

}  // namespace sim
