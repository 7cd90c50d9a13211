#include "capture/CaptureClock.h"

#include "nmea/FixRecord.h"
#include "nmea/NmeaTime.h"
#include "nmea/NumberText.h"

#include <platform/Kernel.h>
#include <standin/Clock.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace sim {
namespace {


// The fields between "$" and the last "*", when the checksum after it holds: the
// driver's own check.
std::optional<std::vector<std::string_view>> checkedFields(std::string_view text) {
    if (text.empty() || text[0] != '$' || !torven::verifyAnsiChecksum(text)) {
        return std::nullopt;
    }
    const std::size_t star = text.rfind('*');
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

// A time field as ticks since midnight, read as the driver reads it: the field's
// number (an empty field has none), then the time of day that number stands for.
std::optional<Ticks> timeOfDay(std::string_view text) {
    if (text.empty() || text.size() > 31) {
        return std::nullopt;
    }
    Ticks ticks = 0;
    if (!torven::nmeaTimeOfDay(torven::fieldNumber(text.data(), text.size()), ticks)) {
        return std::nullopt;
    }
    return ticks;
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
        now = torven::onNearestDate(*now, *time);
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
