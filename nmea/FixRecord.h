// The latest parsed value of every position quantity.
//
// Each sentence carries only part of a fix, so nothing here is ever cleared: a
// quantity keeps its last value until a later sentence overwrites it. Written and
// read on the position library's delivery thread; every field but the framing's own
// (assembly, pendingLength) is accessed under fixLock.
#pragma once

#include "nmea/NoValue.h"
#include "nmea/SentenceKind.h"

#include <platform/CriticalSection.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torven {

// The record's quantities but the PRN list, as one parse left them.
struct FixValues {
    double latitude, longitude, altitude, trueCourse, speedKnots, utcTime, hdop,
        geoidSeparation, errorRadius, magneticCourse, pdop, vdop;
    std::int32_t fixQuality, fixType, satellitesUsed;
};

// Told of each sentence the framing parses into the record, in order (a GSV,
// which stores nothing, is not told): its kind and the quantities as its parse
// left them, copied under the parse's hold of fixLock. Called after fixLock is
// given back.
class SentenceSink {
public:
    virtual void parsed(SentenceKind kind, const FixValues& values) noexcept = 0;

protected:
    ~SentenceSink() = default;
};

struct FixRecord {
    // A held-over sentence start longer than this is dropped.
    static constexpr std::size_t pendingTextLimit = 4096;
    static constexpr std::size_t maxUsedPrns = 12;

    FixRecord();
    FixRecord(const FixRecord&) = delete;
    FixRecord& operator=(const FixRecord&) = delete;

    // Frames a delivery of 8-bit text in the thread's ANSI code page into sentences
    // and parses each into the record, telling sink (when given) of each. A sentence
    // ends at its line feed, or at the "$" of the next one: up to its carriage
    // return if it has one, and dropped as cut off if not. Returns the kind of the
    // last sentence framed, or NoSentence. Where the deliveries are cut changes
    // nothing, and once the room has grown to the longest delivery after the
    // longest start held over, nothing is allocated (while deliveries stay below
    // the room kept, keptAssembly).
    SentenceKind extractSentences(std::string_view text, SentenceSink* sink = nullptr) noexcept;
    // The same for wide text, framed as its bytes in the thread's ANSI code page,
    // which is what the checksum sums.
    SentenceKind extractSentences(std::wstring_view text, SentenceSink* sink = nullptr) noexcept;

    // One sentence from its "$" up to, not including, its line feed, or up to and
    // including the carriage return that ended it; checked as its bytes in the
    // thread's ANSI code page.
    SentenceKind parseSentence(std::wstring_view sentence, SentenceSink* sink = nullptr) noexcept;

    // The start of a sentence held over for the next delivery, as its bytes.
    std::string_view pendingText() const noexcept { return {assembly.data(), pendingLength}; }

    // The GSA hand-over's only way in: copies the precision figures and replaces
    // prns with a copy of usedPrns. May throw std::bad_alloc for the copy.
    void snapshotSatellites(double& hdopOut, std::int32_t& fixTypeOut, double& pdopOut,
                            double& vdopOut, std::vector<double>& prns);

    // The framing reads this many bytes past the text it searches, sixteen at a time.
    static constexpr std::size_t scanSlack = 16;

private:
    // parseSentence over the sentence's bytes.
    SentenceKind parseBytes(std::string_view sentence, SentenceSink* sink) noexcept;
    // A sentence the framing found ended, by its line feed or by the next "$"; last
    // is the kind to return when it was cut off.
    SentenceKind completed(std::string_view sentence, bool byLineFeed, SentenceKind last,
                           SentenceSink* sink) noexcept;

    // Frames the room up to end from the sentence start at start (npos: none) and
    // the first line feed or "$" after it, mark (npos: none); keeps what is left.
    SentenceKind frame(std::size_t start, std::size_t mark, std::size_t end,
                       SentenceSink* sink) noexcept;
    // extractSentences for a delivery longer than the room made so far: the room
    // grows for it, or without memory for that, the delivery and what was held are
    // dropped.
    SentenceKind extractInNewRoom(std::string_view text, SentenceSink* sink) noexcept;

    // Room kept between deliveries up to this size.
    static constexpr std::size_t keptAssembly = 64 * 1024;

    // Delivery thread only, not under fixLock: the held-over start (its first
    // pendingLength bytes), the delivery after it and scanSlack bytes more, kept
    // from one delivery to the next.
    std::vector<char> assembly;
    std::size_t pendingLength = 0;

public:
    double latitude = NoValue;          // decimal degrees, north positive
    double longitude = NoValue;         // decimal degrees, east positive
    double altitude = NoValue;          // metres above mean sea level
    double trueCourse = NoValue;        // degrees true
    double speedKnots = NoValue;
    std::int32_t fixQuality = NoValueInteger;  // GGA quality indicator as sent
    double utcTime = NoValue;           // hhmmss.sss as the sentence writes it
    double hdop = NoValue;
    double geoidSeparation = NoValue;   // metres, geoid above the ellipsoid
    double errorRadius = NoValue;       // horizontal, metres
    std::int32_t fixType = NoValueInteger;     // GSA mode: 1 none, 2 2D, 3 3D
    double magneticCourse = NoValue;    // degrees magnetic
    double pdop = NoValue;
    double vdop = NoValue;
    std::int32_t satellitesUsed = NoValueInteger;
    std::vector<double> usedPrns;       // in sentence order, never NoValue
    CriticalSection fixLock;
};

// Checks the two hexadecimal digits after the last "*" against the XOR of the
// bytes between "$" and that "*", over the text in the thread's ANSI code page.
bool verifyChecksum(std::wstring_view sentence) noexcept;
// The same check over a sentence as 8-bit text in that code page.
bool verifyAnsiChecksum(std::string_view sentence) noexcept;

}  // namespace torven
