// What a capture's first bytes say it is: NMEA text, gzip-compressed text, or
// something else, which is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// How much of a capture's start tells text from anything else.
constexpr std::size_t sampleSize = 4096;

// The gzip magic number opens these bytes.
bool gzipMagic(std::string_view bytes);

// NMEA text, however damaged, is mostly printable: a NUL, or more than one byte in
// ten a control character other than a line end or a tab, is something else.
bool looksLikeText(std::string_view sample);

// The line that refuses a capture that is neither.
std::string refusal(const std::string& name);

// Takes the NMEA lines out of a log that holds them among binary (a receiver's
// binary protocol beside its NMEA, say). Binary is what looksLikeText counts as a
// control character (and a NUL); in a log that does not start as text, any byte
// that is not printable ASCII besides. A line without binary passes as it is; of a
// line with binary, what follows its last binary byte passes from its first "$";
// a line with nothing left goes whole, its end too. What is left out is counted.
//
// Gated (a log whose start is not text): nothing passes before the first sentence,
// a line whose part that would pass looks like one: "$", an address, a comma, and
// "*" with two hexadecimal digits at its end.
//
// A line passes once it has ended (a line of text longer than any sentence goes as
// it comes); the last one, without an end, at finish.
class BinarySkipper {
public:
    explicit BinarySkipper(bool gated = false) : strict(gated), open(!gated) {}

    void push(std::string_view bytes, std::string& out);
    void finish(std::string& out);

    std::uint64_t skipped() const { return skippedBytes; }
    // Whether lines may pass: ungated, or a sentence has come.
    bool opened() const { return open; }

private:
    // end is the CR or LF, or NUL for the end of the input.
    void endLine(char end, std::string& out);

    bool strict;
    bool open;
    std::string line;             // the part of the line after its last binary byte
    std::uint64_t lineBytes = 0;  // all the line's bytes so far
    bool sawBinary = false;
    bool streaming = false;  // a long line of text, passed as it comes
    bool skipLf = false;     // a line ended by a CR was left out: its LF goes too
    std::uint64_t skippedBytes = 0;
};

}  // namespace sim
