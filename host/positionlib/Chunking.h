// Cutting the input into deliveries. A cut is handed out only once all of its bytes
// have arrived, so the cuts of a capture are the same however the reads fell; at
// the end of the input the rest goes out as it is.
#pragma once

#include "Settings.h"

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace torven::positionlib {

// Lines end at LF, CR LF or CR; a line that has not ended by then goes out in pieces
// of this size.
constexpr size_t longestLine = 4096;

class Chunker {
public:
    explicit Chunker(const ChunkSetting& setting);

    // NUL bytes are dropped here: a delivery is a C string and must not end early.
    void push(std::string_view bytes);

    // The next complete cut, if there is one.
    bool next(std::string& piece);
    // After the input has ended: what is left, if anything.
    bool rest(std::string& piece);

private:
    size_t wanted();  // length of the next fixed or random cut
    void take(size_t length, std::string& piece);

    ChunkSetting setting_;
    std::mt19937 generator_;
    size_t drawn_ = 0;  // the random cut waiting for its bytes; 0 when none is drawn
    std::string pending_;
    size_t start_ = 0;  // pending_ before start_ has been handed out
};

}  // namespace torven::positionlib
