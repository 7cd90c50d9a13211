#include "capture/TextCheck.h"

namespace sim {

bool gzipMagic(std::string_view bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
           static_cast<unsigned char>(bytes[1]) == 0x8b;
}

bool looksLikeText(std::string_view sample) {
    std::size_t controls = 0;
    for (const char c : sample) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            return false;
        }
        if ((byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') || byte == 0x7f) {
            ++controls;
        }
    }
    return controls * 10 <= sample.size();
}

std::string refusal(const std::string& name) {
    return "capture " + name + " is neither NMEA text nor gzip-compressed text";
}

}  // namespace sim
