#include "ModemEmulation.h"

#include "Chunking.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace torven::positionlib {
namespace {

// The most GSA or GSV sentences one choice is made from.
constexpr size_t longestRun = 64;

bool isKindRead(std::string_view kind) {
    return kind == "GGA" || kind == "VTG" || kind == "RMC" || kind == "GLL" || kind == "GSA" ||
           kind == "GSV";
}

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

unsigned char checksumOf(std::string_view body) {
    unsigned char sum = 0;
    for (const char c : body) {
        sum ^= static_cast<unsigned char>(c);
    }
    return sum;
}

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> fields;
    for (;;) {
        const size_t comma = text.find(',');
        fields.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) {
            return fields;
        }
        text.remove_prefix(comma + 1);
    }
}

std::optional<double> number(const std::string& field) {
    if (field.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(field.c_str(), &end);
    if (end != field.c_str() + field.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// The field index of the UTC time in the kinds that carry one.
std::optional<size_t> timeField(std::string_view kind) {
    if (kind == "GGA" || kind == "RMC" || kind == "GST" || kind == "ZDA" || kind == "GBS" ||
        kind == "GNS") {
        return 0;
    }
    if (kind == "GLL") {
        return 4;
    }
    return std::nullopt;
}

// ddmm.mmm… (degreeDigits 2) or dddmm.mmm… (3) again with four decimals of minutes,
// rounded; empty when the field is not such a number.
std::string angle(const std::string& field, size_t degreeDigits) {
    const std::optional<double> value = number(field);
    if (!value || *value < 0 || field.size() < degreeDigits ||
        field.find_first_not_of("0123456789.") != std::string::npos) {
        return {};
    }
    const double degrees = std::floor(*value / 100);
    const double minutes = *value - degrees * 100;
    const double limit = degreeDigits == 2 ? 90 : 180;
    if (minutes >= 60 || degrees > limit) {
        return {};
    }
    // In ten-thousandths of a minute, so that a rounding to 60 minutes carries.
    const long long total = std::llround((degrees * 60 + minutes) * 10000);
    const long long whole = total / 600000;
    const long long rest = total % 600000;
    char text[32];
    std::snprintf(text, sizeof text, degreeDigits == 2 ? "%02lld%02lld.%04lld" : "%03lld%02lld.%04lld",
                  whole, rest / 10000, rest % 10000);
    return text;
}

// hhmmss.sss from hhmmss with any number of decimals.
std::string timeOfDay(const std::string& field) {
    if (!number(field) || field.find_first_not_of("0123456789.") != std::string::npos) {
        return {};
    }
    const size_t point = field.find('.');
    std::string fraction = point == std::string::npos ? std::string() : field.substr(point + 1);
    fraction.resize(3, '0');
    return field.substr(0, point) + "." + fraction;
}

}  // namespace

struct ModemEmulation::Sentence {
    std::string talker;
    std::string kind;
    std::string rest;  // the body after the address, from its comma, without the checksum
    std::vector<std::string> fields;
};

std::string framedSentence(std::string_view body) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const unsigned char sum = checksumOf(body);
    std::string sentence = "$";
    sentence.append(body);
    sentence += '*';
    sentence += digits[sum >> 4];
    sentence += digits[sum & 0xf];
    sentence += "\r\n";
    return sentence;
}

void ModemEmulation::push(std::string_view bytes, std::string& out) {
    for (const char c : bytes) {
        // A line ended by a CR is taken once the next byte tells whether its LF
        // follows, so that what is put after it cannot come between the two.
        if (afterCr_) {
            afterCr_ = false;
            std::string text;
            text.swap(partial_);
            if (c == '\n') {
                line(text, "\r\n", out);
                continue;
            }
            line(text, "\r", out);
        }
        if (c == '\r') {
            afterCr_ = true;
            continue;
        }
        if (c == '\n') {
            std::string text;
            text.swap(partial_);
            line(text, "\n", out);
            continue;
        }
        partial_ += c;
        if (partial_.size() >= longestLine) {
            // No sentence is this long: it goes as it came.
            flushGroup(out);
            out += partial_;
            partial_.clear();
        }
    }
}

void ModemEmulation::finish(std::string& out) {
    if (afterCr_ || !partial_.empty()) {
        std::string text;
        text.swap(partial_);
        line(text, afterCr_ ? "\r" : "", out);
        afterCr_ = false;
    }
    flushGroup(out);
    flushFix(out);
}

void ModemEmulation::line(std::string_view text, std::string_view end, std::string& out) {
    std::optional<Sentence> sentence;
    const size_t star = text.rfind('*');
    if (text.size() >= 7 && text[0] == '$' && star != std::string_view::npos &&
        star + 3 == text.size()) {
        const int high = hexDigit(text[star + 1]);
        const int low = hexDigit(text[star + 2]);
        const std::string_view body = text.substr(1, star - 1);
        const size_t comma = body.find(',');
        if (high >= 0 && low >= 0 && checksumOf(body) == high * 16 + low && comma == 5 &&
            body[0] != 'P') {
            sentence = Sentence{std::string(body.substr(0, 2)), std::string(body.substr(2, 3)),
                                std::string(body.substr(5)), split(body.substr(6))};
        }
    }
    if (!sentence) {
        flushGroup(out);
        out.append(text);
        out.append(end);
        return;
    }
    const std::string& kind = sentence->kind;
    if (kind != groupKind_) {
        flushGroup(out);
    }
    if (const std::optional<size_t> field = timeField(kind)) {
        const std::optional<double> time =
            *field < sentence->fields.size() ? number(sentence->fields[*field]) : std::nullopt;
        if (pendingFix_ && time != pendingTime_) {
            flushFix(out);
        }
    }
    if (kind == "GSA" || kind == "GSV") {
        groupKind_ = kind;
        group_.emplace_back(sentence->talker, framedSentence("GP" + kind + sentence->rest));
        // No receiver sends runs this long: what a stream of them holds stays bounded.
        if (group_.size() >= longestRun) {
            flushGroup(out);
        }
        return;
    }
    if (kind == "GST") {
        gstSeen_ = true;
        const auto& fields = sentence->fields;
        gstTime_ = fields.empty() ? std::nullopt : number(fields[0]);
        const double unknown = std::nan("");
        const double latitude = fields.size() > 5 ? number(fields[5]).value_or(unknown) : unknown;
        const double longitude = fields.size() > 6 ? number(fields[6]).value_or(unknown) : unknown;
        gstRadius_.reset();
        if (!std::isnan(latitude) && !std::isnan(longitude)) {
            gstRadius_ = std::sqrt(latitude * latitude + longitude * longitude);
        }
        out.append(text);
        out.append(end);
        if (pendingFix_ && gstTime_ == pendingTime_) {
            flushFix(out);
        }
        return;
    }
    if (!isKindRead(kind)) {
        out.append(text);
        out.append(end);
        return;
    }
    out += framedSentence("GP" + kind + sentence->rest);
    if (kind == "GGA") {
        takeGga(*sentence, out);
    }
}

void ModemEmulation::takeGga(const Sentence& sentence, std::string& out) {
    flushFix(out);
    pendingFix_ = sentence.fields;
    pendingFix_->resize(std::max<size_t>(pendingFix_->size(), 9));
    pendingTime_ = number((*pendingFix_)[0]);
    const bool gstFirst = gstTime_ && gstTime_ == pendingTime_;
    if (!gstSeen_ || gstFirst) {
        flushFix(out);
    }
}

void ModemEmulation::flushGroup(std::string& out) {
    if (group_.empty()) {
        groupKind_.clear();
        return;
    }
    size_t from = 0;
    size_t to = 1;
    if (groupKind_ == "GSA") {
        for (size_t i = 0; i < group_.size(); ++i) {
            if (group_[i].first == "GP") {
                from = i;
                to = i + 1;
                break;
            }
        }
    } else {
        // The sets: each starts at a new talker or at message number 1.
        std::vector<size_t> starts;
        for (size_t i = 0; i < group_.size(); ++i) {
            // "$GPGSV," then the total and this message's number.
            const std::vector<std::string> fields = split(std::string_view(group_[i].second).substr(7));
            const bool numberOne = fields.size() > 1 && fields[1] == "1";
            if (i == 0 || group_[i].first != group_[i - 1].first || numberOne) {
                starts.push_back(i);
            }
        }
        starts.push_back(group_.size());
        size_t chosen = 0;
        for (size_t s = 0; s + 1 < starts.size(); ++s) {
            if (group_[starts[s]].first == "GP") {
                chosen = s;
                break;
            }
        }
        from = starts[chosen];
        to = starts[chosen + 1];
    }
    for (size_t i = from; i < to; ++i) {
        out += group_[i].second;
    }
    group_.clear();
    groupKind_.clear();
}

void ModemEmulation::flushFix(std::string& out) {
    if (!pendingFix_) {
        return;
    }
    const std::vector<std::string>& gga = *pendingFix_;
    const std::optional<double> quality = number(gga[5]);
    std::string latitude = angle(gga[1], 2);
    std::string longitude = angle(gga[3], 3);
    const bool fixed = quality && *quality > 0 && !latitude.empty() && !longitude.empty();
    std::string body = "PZXFI," + timeOfDay(gga[0]) + ",";
    if (fixed) {
        std::optional<double> radius;
        if (gstRadius_ && gstTime_ && gstTime_ == pendingTime_) {
            radius = gstRadius_;
        } else if (const std::optional<double> hdop = number(gga[7])) {
            radius = *hdop * assumedRangeError;
        }
        char metres[32] = "";
        if (radius) {
            std::snprintf(metres, sizeof metres, "%.2f", *radius);
        }
        body += latitude + "," + gga[2] + "," + longitude + "," + gga[4] + "," + gga[8] + "," +
                metres;
    } else {
        body += ",,,,,";
    }
    out += framedSentence(body);
    pendingFix_.reset();
    pendingTime_.reset();
}

}  // namespace torven::positionlib
