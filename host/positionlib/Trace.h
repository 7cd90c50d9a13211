// The library's own diagnostics. It cannot reach the driver's tracing, so a failure
// is one line on stderr.
#pragma once

#include <string_view>

namespace torven::positionlib {

void traceLine(std::string_view text) noexcept;

}  // namespace torven::positionlib
