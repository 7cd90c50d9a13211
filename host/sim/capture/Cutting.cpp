#include "capture/Cutting.h"

namespace sim {

torven::positionlib::ChunkSetting cutting(const Options& options) {
    torven::positionlib::ChunkSetting setting;
    switch (options.chunking) {
    case Chunking::Lines:
        setting.mode = torven::positionlib::ChunkMode::Lines;
        break;
    case Chunking::Bytes:
        setting.mode = torven::positionlib::ChunkMode::Bytes;
        setting.size = options.chunkBytes;
        break;
    case Chunking::Random:
        setting.mode = torven::positionlib::ChunkMode::Random;
        setting.size = options.randomCutMax;
        setting.seed = options.seed;
        break;
    }
    return setting;
}

}  // namespace sim
