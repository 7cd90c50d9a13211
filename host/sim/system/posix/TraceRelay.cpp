#include "run/TraceRelay.h"

#include "run/TraceTexts.h"
#include "sinks/TerminalLine.h"

#include <standin/TraceControl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

// Whether a framed sentence's text (its first argument, a wide string) starts with
// prefix; read in place, since every sentence of a run comes through here.
bool startsWith(const std::vector<std::vector<BYTE>>& arguments, const wchar_t* prefix) {
    if (arguments.empty()) {
        return false;
    }
    const std::vector<BYTE>& text = arguments[0];
    for (std::size_t i = 0; prefix[i] != L'\0'; ++i) {
        wchar_t c = L'\0';
        if ((i + 1) * sizeof c > text.size()) {
            return false;
        }
        std::memcpy(&c, text.data() + i * sizeof c, sizeof c);
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

TraceRelay::TraceRelay(std::optional<TraceLevel> printedLevel) : printed(printedLevel) {}

TraceRelay::~TraceRelay() {
    standin::setTraceListener({});
    if (enabled) {
        standin::disableTraceProvider(torven::traceControlGuid);
    }
    standin::takeTraceRecords();
}

bool TraceRelay::enable() {
    const auto listen = [this](const standin::TraceRecord& record) {
        const std::optional<torven::TraceUnit> unit = traceUnitOf(record);
        const TraceText& framedSentence = readTraceRow(ReadTrace::SentenceFramed).message;
        const TraceText& mismatch = readTraceRow(ReadTrace::ChecksumMismatch).message;
        if (unit == mismatch.unit && record.messageNumber == mismatch.number) {
            badChecksums.fetch_add(1, std::memory_order_relaxed);
        }
        if (unit == framedSentence.unit && record.messageNumber == framedSentence.number) {
            // "sentence {s}", information for every sentence framed: counted by kind,
            // and looked up only to be printed.
            framed.fetch_add(1, std::memory_order_relaxed);
            if (startsWith(record.arguments, L"$PZXFI")) {
                ++proprietaryFixes;
            } else if (!startsWith(record.arguments, L"$GP") && !startsWith(record.arguments, L"$P")) {
                ++otherTalkers;
            }
            if (printed != TraceLevel::Info) {
                return;
            }
        }
        const TraceText* entry = unit ? findTraceText(*unit, record.messageNumber) : nullptr;
        if (entry != nullptr && entry->error) {
            Seen seen{*unit, record.messageNumber, std::nullopt};
            if (!record.arguments.empty() && record.arguments[0].size() == sizeof(LONG)) {
                LONG value = 0;
                std::memcpy(&value, record.arguments[0].data(), sizeof value);
                seen.value = value;
            }
            std::lock_guard<std::mutex> hold(lock);
            if (std::none_of(errors.begin(), errors.end(), [&seen](const Seen& earlier) {
                    return earlier.unit == seen.unit && earlier.number == seen.number;
                })) {
                errors.push_back(seen);
            }
        }
        const bool shown = printed == TraceLevel::Info ||
                           (printed == TraceLevel::Error && entry != nullptr && entry->error);
        if (shown) {
            warn("%s", ("trace: " + describeTrace(record) + "\n").c_str());
        }
    };
    // Heard, not kept: a long run would keep every record.
    standin::setTraceListener(listen, false);
    // Every level is watched; --trace error prints the errors among them.
    enabled = standin::enableTraceProvider(torven::traceControlGuid, TRACE_LEVEL_INFORMATION,
                                           torven::traceFlagDriver) == ERROR_SUCCESS;
    return enabled;
}

bool TraceRelay::saw(ReadTrace message) const {
    const TraceText& read = readTraceRow(message).message;
    std::lock_guard<std::mutex> hold(lock);
    return std::any_of(errors.begin(), errors.end(), [&read](const Seen& seen) {
        return seen.unit == read.unit && seen.number == read.number;
    });
}

std::optional<LONG> TraceRelay::valueOf(ReadTrace message) const {
    const TraceText& read = readTraceRow(message).message;
    std::lock_guard<std::mutex> hold(lock);
    for (const Seen& seen : errors) {
        if (seen.unit == read.unit && seen.number == read.number) {
            return seen.value;
        }
    }
    return std::nullopt;
}

}  // namespace sim
