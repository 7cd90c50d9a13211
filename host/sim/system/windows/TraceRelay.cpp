// Windows: the driver's trace messages go to the system's ETW, which no session of
// this program reads; the run watches none (counting() is false), and --trace is the
// Linux build's.
#include "run/TraceRelay.h"

namespace sim {

TraceRelay::TraceRelay(std::optional<TraceLevel> level) : printed(level) {}

TraceRelay::~TraceRelay() = default;

bool TraceRelay::enable() { return false; }

bool TraceRelay::saw(ReadTrace /*message*/) const { return false; }

std::optional<LONG> TraceRelay::valueOf(ReadTrace /*message*/) const { return std::nullopt; }

}  // namespace sim
