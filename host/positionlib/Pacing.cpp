#include "Pacing.h"

#include <algorithm>
#include <utility>

namespace torven::positionlib {
namespace {

constexpr long dayMs = 24L * 60 * 60 * 1000;

// Which field after the address holds the time, by sentence type (the address
// without its two-letter talker) or, for proprietary sentences, by full address.
struct TimeField {
    std::string_view type;
    int field;
};
constexpr TimeField talkerTimeFields[] = {
    {"GGA", 0}, {"RMC", 0}, {"GLL", 4}, {"ZDA", 0},
    {"GNS", 0}, {"GBS", 0}, {"GST", 0}, {"GRS", 0},
};
constexpr TimeField proprietaryTimeFields[] = {
    {"PZXFI", 0},
};

std::optional<int> timeFieldOf(std::string_view address) {
    if (!address.empty() && address.front() == 'P') {
        for (const TimeField& entry : proprietaryTimeFields) {
            if (entry.type == address) {
                return entry.field;
            }
        }
        return std::nullopt;
    }
    if (address.size() != 5) {
        return std::nullopt;
    }
    for (const TimeField& entry : talkerTimeFields) {
        if (entry.type == address.substr(2)) {
            return entry.field;
        }
    }
    return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int twoDigits(std::string_view text, size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// hhmmss with an optional fraction of any length; only its first three digits count.
std::optional<long> parseTime(std::string_view field) {
    if (field.size() < 6 || !std::all_of(field.begin(), field.begin() + 6, isDigit)) {
        return std::nullopt;
    }
    const int hours = twoDigits(field, 0);
    const int minutes = twoDigits(field, 2);
    const int seconds = twoDigits(field, 4);
    if (hours > 23 || minutes > 59 || seconds > 60) {
        return std::nullopt;
    }
    long fractionMs = 0;
    if (field.size() > 6) {
        if (field[6] != '.') {
            return std::nullopt;
        }
        long scale = 100;
        for (const char c : field.substr(7)) {
            if (!isDigit(c)) {
                return std::nullopt;
            }
            fractionMs += (c - '0') * scale;
            scale /= 10;
        }
    }
    return ((hours * 60L + minutes) * 60 + seconds) * 1000 + fractionMs;
}

}  // namespace

std::optional<long> sentenceTime(std::string_view line) {
    const size_t dollar = line.find('$');
    if (dollar == std::string_view::npos) {
        return std::nullopt;
    }
    line.remove_prefix(dollar + 1);
    line = line.substr(0, line.find_first_of("*\r\n"));
    size_t comma = line.find(',');
    const std::optional<int> field = timeFieldOf(line.substr(0, comma));
    if (!field || comma == std::string_view::npos) {
        return std::nullopt;
    }
    for (int skipped = 0; skipped < *field; ++skipped) {
        comma = line.find(',', comma + 1);
        if (comma == std::string_view::npos) {
            return std::nullopt;
        }
    }
    const std::string_view rest = line.substr(comma + 1);
    return parseTime(rest.substr(0, rest.find(',')));
}

std::chrono::milliseconds Pacer::pauseBefore(std::string_view line) {
    const std::optional<long> time = sentenceTime(line);
    if (!time) {
        return std::chrono::milliseconds(0);
    }
    const std::optional<long> previous = std::exchange(last_, time);
    if (!previous) {
        return std::chrono::milliseconds(0);
    }
    long gap = *time - *previous;
    // Past midnight the clock starts again; a smaller step back is a capture that
    // went back in time, and is not waited for.
    if (gap < -dayMs / 2) {
        gap += dayMs;
    }
    if (gap <= 0) {
        return std::chrono::milliseconds(0);
    }
    return std::min(std::chrono::milliseconds(gap), longestPause);
}

}  // namespace torven::positionlib
