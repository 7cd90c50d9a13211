// Standard error as a terminal, for the progress line. One implementation per
// system.
#pragma once

#include <cstddef>

namespace sim {

bool standardErrorIsTerminal();
// Its width in columns; 0 when it cannot be told.
std::size_t terminalColumns();

}  // namespace sim
