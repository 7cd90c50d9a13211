// Readable texts for the driver's trace messages, which carry only their unit, a
// number and raw arguments.
#pragma once

#include "driver/Tracing.h"

#include <standin/TraceControl.h>

#include <optional>
#include <string>

namespace sim {

struct TraceText {
    torven::TraceUnit unit;
    USHORT number;
    bool error;  // written at the error level; otherwise at the information level
    // Each placeholder takes the next argument: {hr} a result code, {n} a number,
    // {x} a number in hexadecimal, {s} a text.
    const char* text;
};

const TraceText* findTraceText(torven::TraceUnit unit, USHORT number);

// The unit whose message GUID the record carries.
std::optional<torven::TraceUnit> traceUnitOf(const standin::TraceRecord& record);

// "sensor 41 error: client connect: the position library did not start"
std::string describeTrace(const standin::TraceRecord& record);

}  // namespace sim
