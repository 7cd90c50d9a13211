// Classic trace providers, the controller that enables them and the message sink.
//
// A provider has at most one session here: enabling gives it a logger handle,
// disabling or unregistering retires that handle for good.
#include <platform/Tracing.h>
#include <standin/TraceControl.h>

#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace {

constexpr ULONG errorMoreData = 234;  // ERROR_MORE_DATA
// INVALID_HANDLE_VALUE as a TRACEHANDLE, which GetTraceLoggerHandle gives on failure.
constexpr TRACEHANDLE invalidTraceHandle = ~TRACEHANDLE{0};

constexpr ULONG knownMessageFlags = TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID |
                                    TRACE_MESSAGE_COMPONENTID | TRACE_MESSAGE_TIMESTAMP |
                                    TRACE_MESSAGE_PERFORMANCE_TIMESTAMP |
                                    TRACE_MESSAGE_SYSTEMINFO;
constexpr ULONG exclusiveMessageFlags = TRACE_MESSAGE_GUID | TRACE_MESSAGE_COMPONENTID;
// An event fits in a 64 KiB session buffer together with its 72-byte header.
constexpr size_t maxArgumentBytes = 65536 - 72;

// The buffer a control callback is handed on enable. Like a WNODE_HEADER, it
// carries the session's handle in HistoricalContext.
struct EnableNotice {
    ULONG BufferSize;
    ULONG Reserved;
    TRACEHANDLE HistoricalContext;
    GUID ControlGuid;
};

struct Provider {
    TRACEHANDLE registration;
    WMIDPREQUEST callback;
    PVOID context;
    GUID controlGuid;
    TRACEHANDLE logger;  // 0 while no session has it enabled
    UCHAR level;
    ULONG flags;
};

using Listener = std::function<void(const standin::TraceRecord&)>;

struct TraceState {
    // Guards everything below. Never held while a control callback or the
    // listener runs: both call back into this file.
    std::mutex mutex;
    std::vector<Provider> providers;
    TRACEHANDLE lastHandle = 0;  // registrations and loggers share one numbering
    ULONG failuresLeft = 0;
    ULONG failureError = ERROR_SUCCESS;
    ULONG64 lastSequence = 0;
    std::vector<standin::TraceRecord> records;
    std::shared_ptr<const Listener> listener;
    bool keepWithListener = true;

    // Serialises enabling, disabling and unregistering, and is held while a control
    // callback runs, so that once UnregisterTraceGuids returns no callback is still
    // using the provider's context. Recursive so that a callback may unregister.
    std::recursive_mutex control;
};

// Never destroyed: providers may unregister from static destructors that run after
// this file's would have. Made when the library loads, so that no trace call has to
// allocate it (and fail) on first use.
TraceState& state() {
    static TraceState* const instance = new TraceState;
    return *instance;
}
[[maybe_unused]] TraceState& madeAtLoad = state();

Provider* findRegistration(TraceState& traces, TRACEHANDLE registration) noexcept {
    for (Provider& provider : traces.providers) {
        if (provider.registration == registration) {
            return &provider;
        }
    }
    return nullptr;
}

const Provider* findSession(const TraceState& traces, TRACEHANDLE logger) noexcept {
    if (logger == 0) {
        return nullptr;
    }
    for (const Provider& provider : traces.providers) {
        if (provider.logger == logger) {
            return &provider;
        }
    }
    return nullptr;
}

std::vector<TRACEHANDLE> registrationsOf(TraceState& traces, const GUID& controlGuid) {
    std::lock_guard<std::mutex> lock(traces.mutex);
    std::vector<TRACEHANDLE> registrations;
    for (const Provider& provider : traces.providers) {
        if (provider.controlGuid == controlGuid) {
            registrations.push_back(provider.registration);
        }
    }
    return registrations;
}

ULONG collectArguments(va_list arguments, std::vector<std::vector<BYTE>>& collected) {
    size_t total = 0;
    for (;;) {
        const void* address = va_arg(arguments, const void*);
        if (address == nullptr) {
            return ERROR_SUCCESS;
        }
        const size_t length = va_arg(arguments, size_t);
        if (length > maxArgumentBytes - total) {
            return errorMoreData;
        }
        total += length;
        const auto* bytes = static_cast<const BYTE*>(address);
        collected.emplace_back(bytes, bytes + length);
    }
}

}  // namespace

TORVEN_PLATFORM_API ULONG WINAPI RegisterTraceGuidsW(
    WMIDPREQUEST requestAddress, PVOID requestContext, LPCGUID controlGuid, ULONG guidCount,
    PTRACE_GUID_REGISTRATION traceGuidReg, LPCWSTR /*mofImagePath*/,
    LPCWSTR /*mofResourceName*/, PTRACEHANDLE registrationHandle) {
    if (registrationHandle == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *registrationHandle = 0;
    if (requestAddress == nullptr || controlGuid == nullptr ||
        (guidCount == 0) != (traceGuidReg == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < guidCount; ++i) {
        if (traceGuidReg[i].Guid == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    TraceState& traces = state();
    std::lock_guard<std::mutex> lock(traces.mutex);
    if (traces.failuresLeft != 0) {
        --traces.failuresLeft;
        return traces.failureError;
    }
    const TRACEHANDLE handle = traces.lastHandle + 1;
    try {
        traces.providers.push_back(
            Provider{handle, requestAddress, requestContext, *controlGuid, 0, 0, 0});
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    traces.lastHandle = handle;
    for (ULONG i = 0; i < guidCount; ++i) {
        traceGuidReg[i].RegHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
    }
    *registrationHandle = handle;
    return ERROR_SUCCESS;
}

TORVEN_PLATFORM_API ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE registrationHandle) {
    TraceState& traces = state();
    std::lock_guard<std::recursive_mutex> control(traces.control);
    std::lock_guard<std::mutex> lock(traces.mutex);
    for (auto it = traces.providers.begin(); it != traces.providers.end(); ++it) {
        if (it->registration == registrationHandle && registrationHandle != 0) {
            traces.providers.erase(it);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_INVALID_PARAMETER;
}

TORVEN_PLATFORM_API TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID buffer) {
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return invalidTraceHandle;
    }
    const auto* notice = static_cast<const EnableNotice*>(buffer);
    if (notice->BufferSize < sizeof(EnableNotice) || notice->HistoricalContext == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return invalidTraceHandle;
    }
    return notice->HistoricalContext;
}

// Both leave the last error alone on success: 0 is a level and a set of flags a
// controller may give, told apart from failure by the caller clearing it first.
TORVEN_PLATFORM_API UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE loggerHandle) {
    TraceState& traces = state();
    std::lock_guard<std::mutex> lock(traces.mutex);
    const Provider* session = findSession(traces, loggerHandle);
    if (session == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return session->level;
}

TORVEN_PLATFORM_API ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE loggerHandle) {
    TraceState& traces = state();
    std::lock_guard<std::mutex> lock(traces.mutex);
    const Provider* session = findSession(traces, loggerHandle);
    if (session == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return session->flags;
}

TORVEN_PLATFORM_API ULONG TraceMessage(TRACEHANDLE loggerHandle, ULONG messageFlags,
                                       LPCGUID messageGuid, USHORT messageNumber, ...) {
    if (loggerHandle == 0) {
        return ERROR_INVALID_HANDLE;
    }
    if ((messageFlags & ~knownMessageFlags) != 0 ||
        (messageFlags & exclusiveMessageFlags) == exclusiveMessageFlags ||
        messageGuid == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        standin::TraceRecord record{0, loggerHandle, messageFlags, *messageGuid, messageNumber,
                                    {}};
        va_list arguments;
        // The platform's signature ends its named parameters with a USHORT, which
        // ISO C++ leaves undefined for va_start. The ABIs built for find variadic
        // arguments by position alone, so the promoted type does not matter there.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
        va_start(arguments, messageNumber);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
        ULONG result = ERROR_SUCCESS;
        try {
            result = collectArguments(arguments, record.arguments);
        } catch (...) {
            va_end(arguments);
            throw;
        }
        va_end(arguments);
        if (result != ERROR_SUCCESS) {
            return result;
        }

        TraceState& traces = state();
        std::shared_ptr<const Listener> listener;
        {
            // The handle is checked under the same lock that appends the record, so
            // nothing is recorded for a session after its disabling has returned.
            std::lock_guard<std::mutex> lock(traces.mutex);
            if (findSession(traces, loggerHandle) == nullptr) {
                return ERROR_INVALID_HANDLE;
            }
            record.sequence = ++traces.lastSequence;
            listener = traces.listener;
            if (listener) {
                if (traces.keepWithListener) {
                    traces.records.push_back(record);
                }
            } else {
                traces.records.push_back(std::move(record));
            }
        }
        if (listener) {
            (*listener)(record);
        }
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

namespace standin {

TORVEN_PLATFORM_API_CXX ULONG enableTraceProvider(const GUID& controlGuid, UCHAR level,
                                                  ULONG flags) {
    TraceState& traces = state();
    std::lock_guard<std::recursive_mutex> control(traces.control);
    const std::vector<TRACEHANDLE> registrations = registrationsOf(traces, controlGuid);
    if (registrations.empty()) {
        return ERROR_NOT_FOUND;
    }
    for (TRACEHANDLE registration : registrations) {
        WMIDPREQUEST callback = nullptr;
        PVOID context = nullptr;
        EnableNotice notice{sizeof(EnableNotice), 0, 0, controlGuid};
        {
            std::lock_guard<std::mutex> lock(traces.mutex);
            Provider* provider = findRegistration(traces, registration);
            if (provider == nullptr) {  // unregistered by an earlier callback
                continue;
            }
            if (provider->logger == 0) {
                provider->logger = ++traces.lastHandle;
            }
            provider->level = level;
            provider->flags = flags;
            callback = provider->callback;
            context = provider->context;
            notice.HistoricalContext = provider->logger;
        }
        ULONG size = sizeof(notice);
        callback(WMI_ENABLE_EVENTS, context, &size, &notice);
    }
    return ERROR_SUCCESS;
}

TORVEN_PLATFORM_API_CXX ULONG disableTraceProvider(const GUID& controlGuid) {
    TraceState& traces = state();
    std::lock_guard<std::recursive_mutex> control(traces.control);
    const std::vector<TRACEHANDLE> registrations = registrationsOf(traces, controlGuid);
    if (registrations.empty()) {
        return ERROR_NOT_FOUND;
    }
    for (TRACEHANDLE registration : registrations) {
        WMIDPREQUEST callback = nullptr;
        PVOID context = nullptr;
        {
            std::lock_guard<std::mutex> lock(traces.mutex);
            Provider* provider = findRegistration(traces, registration);
            if (provider == nullptr || provider->logger == 0) {
                continue;
            }
            provider->logger = 0;
            provider->level = 0;
            provider->flags = 0;
            callback = provider->callback;
            context = provider->context;
        }
        ULONG size = 0;
        callback(WMI_DISABLE_EVENTS, context, &size, nullptr);
    }
    return ERROR_SUCCESS;
}

TORVEN_PLATFORM_API_CXX std::vector<TraceRecord> takeTraceRecords() {
    TraceState& traces = state();
    std::vector<TraceRecord> taken;
    std::lock_guard<std::mutex> lock(traces.mutex);
    taken.swap(traces.records);
    return taken;
}

TORVEN_PLATFORM_API_CXX void setTraceListener(std::function<void(const TraceRecord&)> listener,
                                              bool keepRecords) {
    std::shared_ptr<const Listener> shared;
    if (listener) {
        shared = std::make_shared<const Listener>(std::move(listener));
    }
    TraceState& traces = state();
    std::lock_guard<std::mutex> lock(traces.mutex);
    traces.listener = std::move(shared);
    traces.keepWithListener = keepRecords || !traces.listener;
}

TORVEN_PLATFORM_API_CXX void failTraceRegistrations(ULONG count, ULONG error) {
    TraceState& traces = state();
    std::lock_guard<std::mutex> lock(traces.mutex);
    traces.failuresLeft = error == ERROR_SUCCESS ? 0 : count;
    traces.failureError = error;
}

}  // namespace standin
