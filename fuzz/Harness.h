// What the fuzz targets share: the input's hash, widening, checksum repair, tracing,
// the record invariants and the field comparison.
//
// Doubles are compared by their bits: NoValue must stay exactly NoValue, and a
// NaN a parser stored must compare equal to itself. A field added to FixRecord
// must be added to firstDifference as well, or the targets stop watching it.
#pragma once

#include "nmea/FixRecord.h"

#include "driver/Tracing.h"

#include <platform/Kernel.h>
#include <standin/TraceControl.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace torven::fuzz {

[[noreturn]] inline void fail(const char* what, const char* detail = "") {
    std::fprintf(stderr, "\n*** invariant broken: %s%s%s\n", what, *detail ? ": " : "",
                 detail);
    std::abort();
}

// FNV-1a over the bytes, for choices a target makes from its input rather than
// from bytes set aside in it.
inline std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 0x100000001b3u;
    }
    return hash;
}

// The bytes widened as the position library's text is, into a buffer of exactly
// their length: a read past the view is then a heap overflow, not a read of
// whatever happens to follow.
inline std::unique_ptr<wchar_t[]> widen(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0 || size > INT_MAX) {
        fail("widen: no delivery of this size");
    }
    auto wide = std::make_unique<wchar_t[]>(size);
    const int length = static_cast<int>(size);
    if (MultiByteToWideChar(CP_THREAD_ACP, 0, reinterpret_cast<const char*>(bytes), length,
                            wide.get(), length) != length) {
        fail("MultiByteToWideChar did not widen byte for byte");
    }
    return wide;
}

// A hexadecimal digit's value, either case; -1 for any other byte.
inline int hexValue(unsigned char c) noexcept {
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

// Rewrites the two characters after the last "*" of every line's sentence (from
// its first "$") to the checksum of what lies between, so that mutated sentences
// get past the checksum to the parsers. The length stays as it is.
inline void repairChecksums(std::vector<std::uint8_t>& text) noexcept {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = lineStart;
        while (lineEnd < text.size() && text[lineEnd] != '\n') {
            ++lineEnd;
        }
        std::size_t dollar = lineStart;
        while (dollar < lineEnd && text[dollar] != '$') {
            ++dollar;
        }
        std::size_t star = lineEnd;
        for (std::size_t i = dollar + 1; i < lineEnd; ++i) {
            if (text[i] == '*') {
                star = i;
            }
        }
        if (star + 2 < lineEnd) {
            unsigned sum = 0;
            for (std::size_t i = dollar + 1; i < star; ++i) {
                sum ^= text[i];
            }
            text[star + 1] = static_cast<std::uint8_t>(hex[(sum >> 4) & 0xF]);
            text[star + 2] = static_cast<std::uint8_t>(hex[sum & 0xF]);
        }
        lineStart = lineEnd + 1;
    }
}

// Whether no stretch of the text without a line feed is longer than the hold-over
// limit, past which what is dropped depends on where the deliveries end.
inline bool longestLineFitsLimit(const std::uint8_t* data, std::size_t size) noexcept {
    std::size_t run = 0;
    for (std::size_t i = 0; i < size; ++i) {
        run = data[i] == '\n' ? 0 : run + 1;
        if (run > FixRecord::pendingTextLimit) {
            return false;
        }
    }
    return true;
}

// With the provider enabled the trace points copy and format what they are given,
// which is code the intake runs in the field whenever a session is on.
inline void startTracing() {
    registerTracing();
    if (standin::enableTraceProvider(traceControlGuid, TRACE_LEVEL_VERBOSE, traceFlagDriver) !=
        ERROR_SUCCESS) {
        fail("could not enable the trace provider");
    }
}

// The sink keeps every message until taken.
inline void dropTraceRecords() { (void)standin::takeTraceRecords(); }

inline bool sameBits(double a, double b) noexcept {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Names the first field that differs, the held-over text among them, or returns
// null when every value is the same.
inline const char* firstDifference(const FixRecord& a, const FixRecord& b) {
    struct DoubleField {
        const char* name;
        double FixRecord::*member;
    };
    static constexpr DoubleField doubles[] = {
        {"latitude", &FixRecord::latitude},
        {"longitude", &FixRecord::longitude},
        {"altitude", &FixRecord::altitude},
        {"trueCourse", &FixRecord::trueCourse},
        {"speedKnots", &FixRecord::speedKnots},
        {"utcTime", &FixRecord::utcTime},
        {"hdop", &FixRecord::hdop},
        {"geoidSeparation", &FixRecord::geoidSeparation},
        {"errorRadius", &FixRecord::errorRadius},
        {"magneticCourse", &FixRecord::magneticCourse},
        {"pdop", &FixRecord::pdop},
        {"vdop", &FixRecord::vdop},
    };
    for (const DoubleField& field : doubles) {
        if (!sameBits(a.*field.member, b.*field.member)) {
            return field.name;
        }
    }
    if (a.fixQuality != b.fixQuality) {
        return "fixQuality";
    }
    if (a.fixType != b.fixType) {
        return "fixType";
    }
    if (a.satellitesUsed != b.satellitesUsed) {
        return "satellitesUsed";
    }
    if (a.usedPrns.size() != b.usedPrns.size()) {
        return "usedPrns (count)";
    }
    for (std::size_t i = 0; i < a.usedPrns.size(); ++i) {
        if (!sameBits(a.usedPrns[i], b.usedPrns[i])) {
            return "usedPrns";
        }
    }
    if (a.pendingText() != b.pendingText()) {
        return "the held-over text";
    }
    return nullptr;
}

// What must hold of a record after any input. initialPrns is usedPrns.data() as
// the constructor left it: the list is filled under fixLock and must never
// reallocate.
inline void checkRecord(const FixRecord& record, const double* initialPrns) {
    if (record.usedPrns.size() > FixRecord::maxUsedPrns) {
        fail("usedPrns holds more than maxUsedPrns entries");
    }
    if (record.usedPrns.data() != initialPrns) {
        fail("usedPrns reallocated");
    }
    for (double prn : record.usedPrns) {
        if (sameBits(prn, NoValue)) {
            fail("usedPrns holds NoValue");
        }
    }
    const std::string_view held = record.pendingText();
    if (held.size() > FixRecord::pendingTextLimit) {
        fail("the held-over text exceeds pendingTextLimit");
    }
    // What is held over is the start of one unfinished sentence.
    if (!held.empty()) {
        if (held.front() != '$') {
            fail("the held-over text does not start at a \"$\"");
        }
        if (held.find('\n') != std::string_view::npos) {
            fail("the held-over text holds a finished sentence");
        }
    }
}

}  // namespace torven::fuzz
