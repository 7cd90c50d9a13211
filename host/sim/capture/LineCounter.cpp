#include "capture/LineCounter.h"

namespace sim {

void LineCounter::push(std::string_view bytes) {
    for (const char byte : bytes) {
        if (byte == '\n' && afterReturn) {
            afterReturn = false;  // the LF of a CR LF: that line has been counted
            continue;
        }
        afterReturn = byte == '\r';
        if (byte == '\n' || byte == '\r') {
            count += dollar ? 1 : 0;
            dollar = false;
        } else if (byte == '$') {
            dollar = true;
        }
    }
}

void LineCounter::finish() {
    count += dollar ? 1 : 0;
    dollar = false;
}

}  // namespace sim
