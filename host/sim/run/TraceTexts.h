// Readable texts for the driver's trace messages, which carry only their unit, a
// number and raw arguments.
#pragma once

#include "run/ReadTrace.h"

#include "driver/Tracing.h"

#include <standin/TraceControl.h>

#include <optional>
#include <string>
#include <vector>

namespace sim {

struct TraceText {
    torven::TraceUnit unit;
    USHORT number;
    bool error;  // written at the error level; otherwise at the information level
    // Each placeholder takes the next argument: {hr} a result code, {n} a number,
    // {x} a number in hexadecimal, {s} a text.
    const char* text;
};

// A message the run reads: what it makes of it, and the message.
struct ReadTraceRow {
    ReadTrace which;
    const char* meaning;
    TraceText message;
};

const ReadTraceRow& readTraceRow(ReadTrace which);

// Every text, the read messages' first.
std::vector<TraceText> allTraceTexts();

const TraceText* findTraceText(torven::TraceUnit unit, USHORT number);

// The unit whose message GUID the record carries.
std::optional<torven::TraceUnit> traceUnitOf(const standin::TraceRecord& record);

// "sensor 41 error: client connect: the position library did not start"
std::string describeTrace(const standin::TraceRecord& record);

}  // namespace sim
