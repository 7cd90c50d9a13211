#include "run/PositionLibrary.h"

namespace sim {

void PositionLibrary::configure(const std::string& source, const Options& options) {
    std::string chunking = "lines";
    if (options.chunking == Chunking::Bytes) {
        chunking = "bytes:" + std::to_string(options.chunkBytes);
    } else if (options.chunking == Chunking::Random) {
        chunking = "random:" + std::to_string(options.seed);
    }
    setSetting("TORVEN_POSITION_SOURCE", source);
    setSetting("TORVEN_POSITION_CHUNKING", chunking);
    setSetting("TORVEN_POSITION_CHUNK_MAX", std::to_string(options.randomCutMax));
    setSetting("TORVEN_POSITION_PACE", options.realtime ? "realtime" : "fast");
    setSetting("TORVEN_POSITION_RECONNECT", options.once ? "off" : "on");
}

}  // namespace sim
