#include "capture/CaptureClock.h"

#include <platform/Kernel.h>
#include <standin/Clock.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace sim {
namespace {

constexpr Ticks ticksPerSecond = 10000000;
constexpr Ticks ticksPerDay = 86400 * ticksPerSecond;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The fields between "$" and "*", when the checksum after "*" holds.
std::optional<std::vector<std::string_view>> checkedFields(std::string_view text) {
    if (text.size() < 4 || text[0] != '$') {
        return std::nullopt;
    }
    const std::size_t star = text.find('*');
    if (star == std::string_view::npos || star + 3 > text.size()) {
        return std::nullopt;
    }
    unsigned sum = 0;
    for (std::size_t i = 1; i < star; ++i) {
        sum ^= static_cast<unsigned char>(text[i]);
    }
    const int high = hexDigit(text[star + 1]);
    const int low = hexDigit(text[star + 2]);
    if (high < 0 || low < 0 || static_cast<unsigned>(high * 16 + low) != sum) {
        return std::nullopt;
    }
    std::vector<std::string_view> fields;
    const std::string_view body = text.substr(1, star - 1);
    for (std::size_t at = 0;;) {
        const std::size_t comma = body.find(',', at);
        fields.push_back(body.substr(at, comma == std::string_view::npos ? body.npos : comma - at));
        if (comma == std::string_view::npos) {
            break;
        }
        at = comma + 1;
    }
    return fields;
}

bool digits(std::string_view text, std::size_t count) {
    if (text.size() < count) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

int number(std::string_view text) { return std::atoi(std::string(text).c_str()); }

// hhmmss[.sss] as ticks since midnight; the leap second as the end of 23:59:59.
std::optional<Ticks> timeOfDay(std::string_view text) {
    if (!digits(text, 6)) {
        return std::nullopt;
    }
    const int hours = number(text.substr(0, 2));
    const int minutes = number(text.substr(2, 2));
    const int seconds = number(text.substr(4, 2));
    if (hours > 23 || minutes > 59 || seconds > 60) {
        return std::nullopt;
    }
    Ticks fraction = 0;
    if (text.size() > 6) {
        if (text[6] != '.') {
            return std::nullopt;
        }
        Ticks scale = ticksPerSecond;
        for (const char c : text.substr(7)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            scale /= 10;
            fraction += static_cast<Ticks>(c - '0') * scale;
        }
    }
    if (seconds == 60) {
        return (86400 - 1) * ticksPerSecond + ticksPerSecond - 10000;  // 23:59:59.999
    }
    return static_cast<Ticks>(hours * 3600 + minutes * 60 + seconds) * ticksPerSecond + fraction;
}

// Midnight of that date, when it is one.
std::optional<Ticks> dateOf(int year, int month, int day) {
    SYSTEMTIME date{};
    date.wYear = static_cast<WORD>(year);
    date.wMonth = static_cast<WORD>(month);
    date.wDay = static_cast<WORD>(day);
    FILETIME made{};
    if (year < 1601 || month < 1 || day < 1 || !SystemTimeToFileTime(&date, &made)) {
        return std::nullopt;
    }
    return (static_cast<Ticks>(made.dwHighDateTime) << 32) | made.dwLowDateTime;
}

// RMC's ddmmyy: years 80 to 99 are the 1900s, the rest this century.
std::optional<Ticks> rmcDate(std::string_view text) {
    if (text.size() != 6 || !digits(text, 6)) {
        return std::nullopt;
    }
    const int year = number(text.substr(4, 2));
    return dateOf(year >= 80 ? 1900 + year : 2000 + year, number(text.substr(2, 2)),
                  number(text.substr(0, 2)));
}

// The time of day on the clock's date, the day before or the day after: the nearest.
Ticks nearest(Ticks clock, Ticks time) {
    const Ticks midnight = clock - clock % ticksPerDay;
    Ticks best = midnight + time;
    const auto distance = [clock](Ticks instant) {
        return instant > clock ? instant - clock : clock - instant;
    };
    for (const Ticks candidate : {midnight + time + ticksPerDay, midnight + time - ticksPerDay}) {
        if (midnight >= ticksPerDay && distance(candidate) < distance(best)) {
            best = candidate;
        }
    }
    return best;
}

}  // namespace

std::optional<Ticks> SentenceTimes::push(std::string_view text) {
    std::optional<Ticks> last;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) {
            partial.append(text.substr(at));
            break;
        }
        partial.append(text.substr(at, end - at));
        if (const std::optional<Ticks> given = line(partial)) {
            last = given;
        }
        partial.clear();
        at = end + 1;
    }
    return last;
}

std::optional<Ticks> SentenceTimes::finish() {
    const std::optional<Ticks> given = line(partial);
    partial.clear();
    return given;
}

// A line may hold more than one sentence when one was cut short: each begins at a "$".
std::optional<Ticks> SentenceTimes::line(std::string_view text) {
    std::optional<Ticks> last;
    for (std::size_t at = text.find('$'); at != std::string_view::npos;) {
        const std::size_t next = text.find('$', at + 1);
        if (const std::optional<Ticks> given = sentence(text.substr(at, next - at))) {
            last = given;
        }
        at = next;
    }
    return last;
}

std::optional<Ticks> SentenceTimes::sentence(std::string_view text) {
    const auto fields = checkedFields(text);
    if (!fields || (*fields)[0].size() < 5) {
        return std::nullopt;
    }
    const std::string_view address = (*fields)[0];
    const std::string_view kind =
        address == "PZXFI" ? address : address.substr(address.size() - 3);
    const auto field = [&fields](std::size_t index) {
        return index < fields->size() ? (*fields)[index] : std::string_view();
    };
    std::optional<Ticks> time;
    std::optional<Ticks> date;
    if (kind == "RMC") {
        time = timeOfDay(field(1));
        date = rmcDate(field(9));
    } else if (kind == "ZDA") {
        time = timeOfDay(field(1));
        if (digits(field(2), 2) && digits(field(3), 2) && digits(field(4), 4)) {
            date = dateOf(number(field(4)), number(field(3)), number(field(2)));
        }
    } else if (kind == "GGA" || kind == "GNS" || kind == "PZXFI") {
        time = timeOfDay(field(1));
    } else if (kind == "GLL") {
        time = timeOfDay(field(5));
    }
    if (!time) {
        return std::nullopt;
    }
    if (date) {
        now = *date + *time;
        if (!firstDated && kind == "RMC") {
            firstDated = now;
        }
    } else if (now) {
        now = nearest(*now, *time);
    } else {
        return std::nullopt;  // no date yet
    }
    return now;
}

CaptureClock::~CaptureClock() {
    if (started) {
        standin::useRealSystemClock();
    }
}

namespace {

void setClock(Ticks instant) {
    FILETIME time{static_cast<DWORD>(instant), static_cast<DWORD>(instant >> 32)};
    SYSTEMTIME shown{};
    if (FileTimeToSystemTime(&time, &shown)) {
        standin::setSystemClock(shown);
    }
}

}  // namespace

void CaptureClock::start(Ticks instant) {
    std::lock_guard<std::mutex> hold(lock);
    started = true;
    setClock(instant);
}

void CaptureClock::at(std::size_t delivery, Ticks instant) {
    std::lock_guard<std::mutex> hold(lock);
    pending.emplace_back(delivery, instant);
}

void CaptureClock::before(std::size_t delivery) {
    std::lock_guard<std::mutex> hold(lock);
    std::optional<Ticks> latest;
    while (!pending.empty() && pending.front().first <= delivery) {
        latest = pending.front().second;
        pending.pop_front();
    }
    if (latest) {
        started = true;
        setClock(*latest);
    }
}

}  // namespace sim
