#pragma once

#include <cstdint>

namespace torven {

// Numbered in the order of the sentence table.
enum class SentenceKind : std::int32_t {
    NoSentence = -1,
    GGA = 0,
    VTG = 1,
    RMC = 2,
    GLL = 3,
    GSA = 4,
    GSV = 5,
    PZXFI = 6,
};

}  // namespace torven
