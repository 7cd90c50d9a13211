// Sentences as a receiver sends them, for tests and fuzz targets that write their
// own input.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace torven::testing {

// The XOR of the body's bytes as two upper-case hexadecimal digits.
inline std::string checksumDigits(std::string_view body) {
    unsigned sum = 0;
    for (const char c : body) {
        sum ^= static_cast<unsigned char>(c);
    }
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", sum & 0xFFu);
    return digits;
}

// "$", the body, "*", its checksum and CR LF.
inline std::string nmeaSentence(std::string_view body) {
    return "$" + std::string(body) + "*" + checksumDigits(body) + "\r\n";
}

}  // namespace torven::testing
