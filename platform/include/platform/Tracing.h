// Event tracing for a classic (message-based) trace provider.
#pragma once

#include <platform/Kernel.h>

#ifdef _WIN32

#include <wmistr.h>
#include <evntrace.h>

#else

typedef ULONG64 TRACEHANDLE;
typedef TRACEHANDLE* PTRACEHANDLE;

typedef enum {
    WMI_GET_ALL_DATA = 0,
    WMI_GET_SINGLE_INSTANCE = 1,
    WMI_SET_SINGLE_INSTANCE = 2,
    WMI_SET_SINGLE_ITEM = 3,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
    WMI_ENABLE_COLLECTION = 6,
    WMI_DISABLE_COLLECTION = 7,
    WMI_REGINFO = 8,
    WMI_EXECUTE_METHOD = 9
} WMIDPREQUESTCODE;

typedef ULONG(WINAPI* WMIDPREQUEST)(WMIDPREQUESTCODE requestCode, PVOID requestContext,
                                    ULONG* bufferSize, PVOID buffer);

typedef struct _TRACE_GUID_REGISTRATION {
    LPCGUID Guid;
    HANDLE RegHandle;
} TRACE_GUID_REGISTRATION, *PTRACE_GUID_REGISTRATION;

#define TRACE_MESSAGE_SEQUENCE 1
#define TRACE_MESSAGE_GUID 2
#define TRACE_MESSAGE_COMPONENTID 4
#define TRACE_MESSAGE_TIMESTAMP 8
#define TRACE_MESSAGE_PERFORMANCE_TIMESTAMP 16
#define TRACE_MESSAGE_SYSTEMINFO 32

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

TORVEN_PLATFORM_API ULONG WINAPI RegisterTraceGuidsW(
    WMIDPREQUEST requestAddress, PVOID requestContext, LPCGUID controlGuid, ULONG guidCount,
    PTRACE_GUID_REGISTRATION traceGuidReg, LPCWSTR mofImagePath, LPCWSTR mofResourceName,
    PTRACEHANDLE registrationHandle);
TORVEN_PLATFORM_API ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE registrationHandle);
TORVEN_PLATFORM_API TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID buffer);
TORVEN_PLATFORM_API UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE loggerHandle);
TORVEN_PLATFORM_API ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE loggerHandle);

// The arguments are pairs of an address (PVOID) and a byte length (size_t),
// ended by a null address.
TORVEN_PLATFORM_API ULONG TraceMessage(TRACEHANDLE loggerHandle, ULONG messageFlags,
                                       LPCGUID messageGuid, USHORT messageNumber, ...);

#endif // _WIN32
