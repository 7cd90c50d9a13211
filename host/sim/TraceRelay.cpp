#include "TraceRelay.h"

#include "TraceTexts.h"

#include <standin/TraceControl.h>

#include <algorithm>
#include <cstdio>

namespace sim {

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
        }
        if (entry != nullptr && entry->error) {
            std::lock_guard<std::mutex> hold(lock);
            const std::pair<torven::TraceUnit, USHORT> seen(*unit, record.messageNumber);
            if (std::find(errors.begin(), errors.end(), seen) == errors.end()) {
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
    return std::find(errors.begin(), errors.end(), std::make_pair(unit, number)) != errors.end();
}

}  // namespace sim
