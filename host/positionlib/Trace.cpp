#include "Trace.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace torven::positionlib {

void traceLine(std::string_view text) noexcept {
    // One write per line, so that lines of concurrent writers do not interleave.
    static constexpr char prefix[] = "LocationHelper: ";
    char line[512];
    const size_t prefixLength = sizeof prefix - 1;
    const size_t textLength = std::min(text.size(), sizeof line - prefixLength - 1);
    std::memcpy(line, prefix, prefixLength);
    std::memcpy(line + prefixLength, text.data(), textLength);
    line[prefixLength + textLength] = '\n';
    const ssize_t ignored = ::write(STDERR_FILENO, line, prefixLength + textLength + 1);
    static_cast<void>(ignored);
}

}  // namespace torven::positionlib
