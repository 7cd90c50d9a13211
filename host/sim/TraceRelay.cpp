#include "TraceRelay.h"

#include "TraceTexts.h"

#include <standin/TraceControl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

// The first characters of a framed sentence's text, a wide string.
std::wstring sentenceStart(const std::vector<std::vector<BYTE>>& arguments) {
    if (arguments.empty()) {
        return std::wstring();
    }
    std::wstring wide(std::min<std::size_t>(arguments[0].size() / sizeof(wchar_t), 6), L'\0');
    std::memcpy(wide.data(), arguments[0].data(), wide.size() * sizeof(wchar_t));
    return wide.substr(0, wide.find(L'\0'));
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
    standin::setTraceListener([this](const standin::TraceRecord& record) {
        // The sink keeps every record until taken; a long run would keep them all.
        standin::takeTraceRecords();
        const std::optional<torven::TraceUnit> unit = traceUnitOf(record);
        const TraceText* entry = unit ? findTraceText(*unit, record.messageNumber) : nullptr;
        if (unit == torven::TraceUnit::SentenceParsing && record.messageNumber == 10) {
            ++framed;  // "sentence {s}": one framed
            const std::wstring start = sentenceStart(record.arguments);
            if (start.rfind(L"$PZXFI", 0) == 0) {
                ++proprietaryFixes;
            } else if (start.rfind(L"$GP", 0) != 0 && start.rfind(L"$P", 0) != 0) {
                ++otherTalkers;
            }
        }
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
            std::fputs(("trace: " + describeTrace(record) + "\n").c_str(), stderr);
        }
    });
    // Every level is watched; --trace error prints the errors among them.
    enabled = standin::enableTraceProvider(torven::traceControlGuid, TRACE_LEVEL_INFORMATION,
                                           torven::traceFlagDriver) == ERROR_SUCCESS;
    return enabled;
}

bool TraceRelay::sawError(torven::TraceUnit unit, USHORT number) const {
    std::lock_guard<std::mutex> hold(lock);
    return std::any_of(errors.begin(), errors.end(), [&](const Seen& seen) {
        return seen.unit == unit && seen.number == number;
    });
}

std::optional<LONG> TraceRelay::errorValue(torven::TraceUnit unit, USHORT number) const {
    std::lock_guard<std::mutex> hold(lock);
    for (const Seen& seen : errors) {
        if (seen.unit == unit && seen.number == number) {
            return seen.value;
        }
    }
    return std::nullopt;
}

}  // namespace sim
