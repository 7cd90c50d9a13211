// Replay at the receiver's own pace: the time between two sentences is the
// difference of the UTC times they carry.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace torven::positionlib {

// A long gap in a capture (a receiver switched off) is not worth waiting out.
constexpr std::chrono::milliseconds longestPause{2000};

// Milliseconds since midnight of the sentence's hhmmss.sss field, if the sentence
// is of a kind that carries one and the field holds a time.
std::optional<long> sentenceTime(std::string_view line);

class Pacer {
public:
    // How long to wait before handing out this line.
    std::chrono::milliseconds pauseBefore(std::string_view line);

private:
    std::optional<long> last_;
};

}  // namespace torven::positionlib
