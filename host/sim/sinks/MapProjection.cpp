#include "sinks/MapProjection.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

constexpr double earthRadius = 6371008.8;  // metres, the mean radius
constexpr double degree = 3.14159265358979323846 / 180;

}  // namespace

MapProjection::MapProjection(const std::vector<Place>& places) : reference(places.at(0).longitude) {
    double south = places[0].latitude, northmost = south, west = 0, eastmost = 0;
    for (const Place& place : places) {
        south = std::min(south, place.latitude);
        northmost = std::max(northmost, place.latitude);
        west = std::min(west, fromReference(place.longitude));
        eastmost = std::max(eastmost, fromReference(place.longitude));
    }
    latitude = (south + northmost) / 2;
    offset = (west + eastmost) / 2;
    longitude = std::remainder(reference + offset, 360.0);
    longitude = longitude == 180 ? -180 : longitude;
    across = std::cos(latitude * degree);
    widest = std::max((eastmost - west) * degree * earthRadius * across, 1.0);
    tallest = std::max((northmost - south) * degree * earthRadius, 1.0);
}

double MapProjection::fromReference(double longitudeThere) const {
    return std::remainder(longitudeThere - reference, 360.0);
}

double MapProjection::east(const Place& place) const {
    return (fromReference(place.longitude) - offset) * degree * earthRadius * across;
}

double MapProjection::north(const Place& place) const {
    return (place.latitude - latitude) * degree * earthRadius;
}

}  // namespace sim
