// The latest parsed value of every position quantity.
//
// Each sentence carries only part of a fix, so nothing here is ever cleared: a
// quantity keeps its last value until a later sentence overwrites it. Written and
// read on the position library's delivery thread; every field but pendingText is
// accessed under fixLock.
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

struct FixRecord {
    // A held-over sentence start longer than this is dropped.
    static constexpr std::size_t pendingTextLimit = 4096;
    static constexpr std::size_t maxUsedPrns = 12;

    FixRecord();
    FixRecord(const FixRecord&) = delete;
    FixRecord& operator=(const FixRecord&) = delete;

    // Frames a delivery into sentences and parses each into the record. A sentence
    // ends at its line feed, or at the "$" of the next one: up to its carriage
    // return if it has one, and dropped as cut off if not. Returns the kind of the
    // last sentence framed, or NoSentence.
    SentenceKind extractSentences(std::wstring_view text) noexcept;

    // One sentence from its "$" up to, not including, its line feed, or up to and
    // including the carriage return that ended it.
    SentenceKind parseSentence(std::wstring_view sentence) noexcept;

    // The same for a sentence of ASCII alone whose last "*" is at star (npos when it
    // has none) and whose caller has worked out the XOR of the characters between
    // its "$" and that star: the check without a pass of its own over the text.
    // With copy, the quantities are copied into it under the same hold of fixLock
    // as the parse, when the sentence is parsed.
    SentenceKind parseAsciiSentence(std::wstring_view sentence, std::size_t star,
                                    unsigned computed, FixValues* copy = nullptr) noexcept;

    // The GSA hand-over's only way in: copies the precision figures and replaces
    // prns with a copy of usedPrns. May throw std::bad_alloc for the copy.
    void snapshotSatellites(double& hdopOut, std::int32_t& fixTypeOut, double& pdopOut,
                            double& vdopOut, std::vector<double>& prns);

private:
    // A checked sentence to its parser, by its tag.
    SentenceKind dispatch(std::wstring_view sentence, FixValues* copy) noexcept;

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
    std::wstring pendingText;           // delivery thread only; not under fixLock
    CriticalSection fixLock;
};

// Checks the two hexadecimal digits after the last "*" against the XOR of the
// bytes between "$" and that "*", over the text in the thread's ANSI code page.
bool verifyChecksum(std::wstring_view sentence) noexcept;

}  // namespace torven
