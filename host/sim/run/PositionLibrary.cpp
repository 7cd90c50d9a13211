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
    // A replay's feed turns its capture into the modem's text itself, as it counts
    // and dates the deliveries on that text; a live source is turned by the library.
    setSetting("TORVEN_POSITION_EMULATE_MODEM",
               options.emulateModem && !options.source.empty() ? "on" : "off");
}

}  // namespace sim
