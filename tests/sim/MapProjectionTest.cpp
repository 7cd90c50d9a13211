// The picture's projection: metres east and north of the track's middle, the same
// drive drawn alike wherever on the globe it is, across the antimeridian included.
#include "sinks/MapProjection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using sim::MapProjection;

constexpr double metresPerDegree = 6371008.8 * 3.14159265358979323846 / 180;

TEST(MapProjection, MeasuresFromTheMiddleInMetresNorthUp) {
    const MapProjection map({{0.0, 10.0}, {1.0, 11.0}});
    EXPECT_DOUBLE_EQ(map.middleLatitude(), 0.5);
    EXPECT_DOUBLE_EQ(map.middleLongitude(), 10.5);
    EXPECT_NEAR(map.north({1.0, 11.0}), metresPerDegree / 2, 1e-6);
    EXPECT_NEAR(map.north({0.0, 10.0}), -metresPerDegree / 2, 1e-6);
    // A degree of longitude is shorter by the cosine of the middle latitude.
    const double across = std::cos(0.5 * 3.14159265358979323846 / 180);
    EXPECT_NEAR(map.east({1.0, 11.0}), metresPerDegree * across / 2, 1e-6);
    EXPECT_NEAR(map.east({0.0, 10.0}), -metresPerDegree * across / 2, 1e-6);
    EXPECT_NEAR(map.spanEast(), metresPerDegree * across, 1e-6);
    EXPECT_NEAR(map.spanNorth(), metresPerDegree, 1e-6);
}

TEST(MapProjection, DrawsADriveAcrossTheAntimeridianAsTheSameDriveElsewhere) {
    // The same 0.02-degree drive east to west, once across 180 and once across 0.
    const std::vector<MapProjection::Place> across180 = {{-17.0, 179.99}, {-17.0, -179.99}};
    const std::vector<MapProjection::Place> across0 = {{-17.0, -0.01}, {-17.0, 0.01}};
    const MapProjection a(across180);
    const MapProjection b(across0);
    EXPECT_NEAR(a.spanEast(), b.spanEast(), 1e-6);
    EXPECT_NEAR(a.east(across180[1]), b.east(across0[1]), 1e-6);
    EXPECT_GT(a.east(across180[1]), 0);  // -179.99 lies east of 179.99
    // Its middle is on the antimeridian, said as -180.
    EXPECT_DOUBLE_EQ(a.middleLongitude(), -180);
}

TEST(MapProjection, GivesAOneFixTrackAMetreEachWaySoThatItCanBeScaled) {
    const MapProjection map({{48.1, 11.5}});
    EXPECT_DOUBLE_EQ(map.spanEast(), 1.0);
    EXPECT_DOUBLE_EQ(map.spanNorth(), 1.0);
    EXPECT_DOUBLE_EQ(map.east({48.1, 11.5}), 0);
    EXPECT_DOUBLE_EQ(map.north({48.1, 11.5}), 0);
}

}  // namespace
