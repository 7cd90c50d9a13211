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

namespace {

// NMEA is printable ASCII; a log that starts as text may still hold other bytes in
// its comments, so there only what looksLikeText counts is binary.
bool isBinary(char c, bool strict) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') || byte == 0x7f ||
           (strict && byte >= 0x80);
}

// No sentence is longer than this.
constexpr std::size_t longestSentenceLine = 4096;

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// "$", an address of three or more capitals or digits, a comma, and "*" with two
// hexadecimal digits at the end: what a sentence looks like, whatever its checksum.
bool looksLikeSentence(std::string_view text) {
    if (text.size() < 8 || text[0] != '$' || !isHex(text[text.size() - 1]) ||
        !isHex(text[text.size() - 2]) || text[text.size() - 3] != '*') {
        return false;
    }
    std::size_t address = 1;
    while (address < text.size() &&
           ((text[address] >= 'A' && text[address] <= 'Z') ||
            (text[address] >= '0' && text[address] <= '9'))) {
        ++address;
    }
    return address >= 4 && text[address] == ',';
}

}  // namespace

void BinarySkipper::push(std::string_view bytes, std::string& out) {
    for (const char c : bytes) {
        if (c == '\n' || c == '\r') {
            endLine(c, out);
            continue;
        }
        skipLf = false;
        if (streaming) {
            if (isBinary(c, strict)) {
                ++skippedBytes;
            } else {
                out += c;
            }
            continue;
        }
        ++lineBytes;
        if (isBinary(c, strict)) {
            sawBinary = true;
            line.clear();
            continue;
        }
        line += c;
        if (line.size() > longestSentenceLine) {
            if (open && !sawBinary) {
                // A long line of text goes as it comes, as without binary.
                out += line;
                streaming = true;
            } else {
                skippedBytes += lineBytes;
                sawBinary = true;
            }
            line.clear();
            lineBytes = 0;
        }
    }
}

void BinarySkipper::endLine(char end, std::string& out) {
    const bool lf = end == '\n';
    if (lf && skipLf && lineBytes == 0) {
        // The LF of a CR LF whose line was left out.
        ++skippedBytes;
        skipLf = false;
        return;
    }
    skipLf = false;
    const std::string_view ending = end == '\0' ? std::string_view() : std::string_view(&end, 1);
    std::string_view keep;
    bool whole = false;
    if (streaming) {
        whole = true;
    } else if (!sawBinary && open) {
        keep = line;
        whole = true;
    } else {
        keep = line;
        if (sawBinary) {
            const std::size_t dollar = keep.find('$');
            keep = dollar == std::string_view::npos ? std::string_view() : keep.substr(dollar);
        }
        if (!open) {
            if (looksLikeSentence(keep)) {
                open = true;
            } else {
                keep = std::string_view();
            }
        }
    }
    if (whole || !keep.empty()) {
        skippedBytes += lineBytes - keep.size();
        out.append(keep);
        out.append(ending);
    } else {
        skippedBytes += lineBytes + ending.size();
        skipLf = end == '\r';
    }
    line.clear();
    lineBytes = 0;
    sawBinary = false;
    streaming = false;
}

void BinarySkipper::finish(std::string& out) {
    if (lineBytes > 0 && !streaming) {
        endLine('\0', out);
    }
    line.clear();
    lineBytes = 0;
    streaming = false;
}

}  // namespace sim
