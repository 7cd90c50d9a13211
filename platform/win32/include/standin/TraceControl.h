// The stand-in's trace controller and message sink.
//
// A controller enables or disables the providers registered under a control GUID,
// calling each one's control callback as the platform does. Every message a
// provider writes to an enabled session is kept in the sink until taken.
#pragma once

#include <platform/Tracing.h>

#include <functional>
#include <vector>

namespace standin {

struct TraceRecord {
    ULONG64 sequence;      // 1 for the first message of the process, then counting up
    TRACEHANDLE logger;    // the session the message was written to
    ULONG flags;           // the TRACE_MESSAGE_* flags it was written with
    GUID messageGuid;
    USHORT messageNumber;
    std::vector<std::vector<BYTE>> arguments;  // each argument's bytes, in order
};

// Enables every provider registered with this control GUID at the level and flags.
// Returns ERROR_SUCCESS, or ERROR_NOT_FOUND when no such provider is registered.
TORVEN_PLATFORM_API_CXX ULONG enableTraceProvider(const GUID& controlGuid, UCHAR level,
                                                  ULONG flags);

// Disables those providers; their session's handle is no longer valid afterwards.
TORVEN_PLATFORM_API_CXX ULONG disableTraceProvider(const GUID& controlGuid);

// Hands the recorded messages over in the order written and empties the sink.
TORVEN_PLATFORM_API_CXX std::vector<TraceRecord> takeTraceRecords();

// Also calls the listener for each message as it is written, on the writing thread
// (an empty function removes it). Messages are still recorded, unless keepRecords is
// false: then, while the listener is set, the listener alone has them, and a long run
// that only listens does not copy each message into the sink to throw it away.
TORVEN_PLATFORM_API_CXX void setTraceListener(std::function<void(const TraceRecord&)> listener,
                                              bool keepRecords = true);

// Makes the next count calls of RegisterTraceGuidsW fail with the error (0 clears).
TORVEN_PLATFORM_API_CXX void failTraceRegistrations(ULONG count, ULONG error);

}  // namespace standin
