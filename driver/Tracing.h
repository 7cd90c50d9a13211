// Diagnostic tracing: a classic trace-message provider.
//
// Messages carry no text, only the message GUID of the unit that wrote them, a
// number and raw arguments. Every message is tested against the enabled level and
// flags before any argument is prepared, so with tracing off a trace point costs
// one pointer comparison.
#pragma once

#include <platform/Tracing.h>

#include <atomic>
#include <string_view>

namespace torven {

// Each unit has its own message GUID and numbers its messages from 10.
enum class TraceUnit : int {
    Driver,
    Device,
    Queue,
    Sensor,
    SentenceParsing,
    PositionLibrary,
};
constexpr int traceUnitCount = 6;

// Every message of the driver is written under this flag bit.
constexpr ULONG traceFlagDriver = 0x4000000;

// TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP |
// TRACE_MESSAGE_SYSTEMINFO
constexpr ULONG traceMessageFlags = 0x2B;

struct TraceControlBlock {
    TraceControlBlock* next;  // always null: the driver is one provider
    TRACEHANDLE registrationHandle;
    // The three fields below are written by the control callback on the
    // controller's thread while any thread may be testing them.
    std::atomic<TRACEHANDLE> logger;
    UCHAR flagCount;
    std::atomic<UCHAR> level;
    USHORT options;
    std::atomic<ULONG> flags;
    const GUID* controlGuid;
};

extern const GUID traceControlGuid;
const GUID& traceMessageGuid(TraceUnit unit) noexcept;

// Points at the control block while the provider is registered and at itself
// otherwise.
extern std::atomic<const void*> traceControl;

// Process attach and detach. A failed registration leaves tracing off.
void registerTracing() noexcept;
void unregisterTracing() noexcept;

ULONG WINAPI traceControlCallback(WMIDPREQUESTCODE requestCode, PVOID context,
                                  ULONG* bufferSize, PVOID buffer);

inline bool traceEnabled(UCHAR level) noexcept {
    const void* control = traceControl.load(std::memory_order_relaxed);
    if (control == &traceControl) {
        return false;
    }
    const auto* block = static_cast<const TraceControlBlock*>(control);
    return (block->flags.load(std::memory_order_relaxed) & traceFlagDriver) != 0 &&
           block->level.load(std::memory_order_relaxed) >= level;
}

// The four argument forms. Call these through TRACE_ERROR and TRACE_INFO only.
void traceWrite(TraceUnit unit, USHORT number) noexcept;
void traceWrite(TraceUnit unit, USHORT number, LONG value) noexcept;
void traceWrite(TraceUnit unit, USHORT number, LONG first, LONG second) noexcept;
// A null text is written as "NULL", an empty one as "<NULL>".
void traceWrite(TraceUnit unit, USHORT number, const WCHAR* text) noexcept;
void traceWrite(TraceUnit unit, USHORT number, std::wstring_view text) noexcept;

}  // namespace torven

// TRACE_ERROR(unit, number[, arguments]) and TRACE_INFO(...): the arguments are
// evaluated only when the message will be written.
#define TORVEN_TRACE_AT(level, unit, ...)                  \
    do {                                                   \
        if (::torven::traceEnabled(level)) {               \
            ::torven::traceWrite(unit, __VA_ARGS__);       \
        }                                                  \
    } while (false)

#define TRACE_ERROR(unit, ...) TORVEN_TRACE_AT(TRACE_LEVEL_ERROR, unit, __VA_ARGS__)
#define TRACE_INFO(unit, ...) TORVEN_TRACE_AT(TRACE_LEVEL_INFORMATION, unit, __VA_ARGS__)
