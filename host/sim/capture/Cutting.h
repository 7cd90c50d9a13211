// What the options mean for the position library's cutting, which a replay's feed
// repeats to count the deliveries.
#pragma once

#include "cli/Options.h"

#include "positionlib/Settings.h"

namespace sim {

torven::positionlib::ChunkSetting cutting(const Options& options);

}  // namespace sim
