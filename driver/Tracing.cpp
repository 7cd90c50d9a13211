#include "driver/Tracing.h"

#include <cwchar>
#include <iterator>
#include <string>

namespace torven {

// {10AB5ABB-90F9-4CD2-9EDB-AA8938496C52}
const GUID traceControlGuid = {
    0x10ab5abb, 0x90f9, 0x4cd2, {0x9e, 0xdb, 0xaa, 0x89, 0x38, 0x49, 0x6c, 0x52}};

namespace {

// Indexed by TraceUnit.
const GUID messageGuids[traceUnitCount] = {
    // Driver {EC5C8829-2A51-4741-BD04-EA910C1E4C9F}
    {0xec5c8829, 0x2a51, 0x4741, {0xbd, 0x04, 0xea, 0x91, 0x0c, 0x1e, 0x4c, 0x9f}},
    // Device {C74AE501-A83A-44CC-85D2-98B9FFA6BD4B}
    {0xc74ae501, 0xa83a, 0x44cc, {0x85, 0xd2, 0x98, 0xb9, 0xff, 0xa6, 0xbd, 0x4b}},
    // Queue {19578342-5C09-4209-B844-50134217BE7B}
    {0x19578342, 0x5c09, 0x4209, {0xb8, 0x44, 0x50, 0x13, 0x42, 0x17, 0xbe, 0x7b}},
    // Sensor {0D65E216-402F-4FF1-888E-4EAD8F51CD95}
    {0x0d65e216, 0x402f, 0x4ff1, {0x88, 0x8e, 0x4e, 0xad, 0x8f, 0x51, 0xcd, 0x95}},
    // Sentence parsing {E574B4C1-FF5B-49D4-A630-9E4B221618EC}
    {0xe574b4c1, 0xff5b, 0x49d4, {0xa6, 0x30, 0x9e, 0x4b, 0x22, 0x16, 0x18, 0xec}},
    // Position library {2A901056-1357-4961-8D10-96D462F82BBF}
    {0x2a901056, 0x1357, 0x4961, {0x8d, 0x10, 0x96, 0xd4, 0x62, 0xf8, 0x2b, 0xbf}},
};

TraceControlBlock controlBlock{};

const TraceControlBlock* registeredBlock() noexcept {
    const void* control = traceControl.load(std::memory_order_relaxed);
    return control == &traceControl ? nullptr : static_cast<const TraceControlBlock*>(control);
}

// TraceMessage's argument list: address and byte length pairs, ended by a null
// address.
template <typename... Arguments>
void writeMessage(TraceUnit unit, USHORT number, Arguments... arguments) noexcept {
    const TraceControlBlock* block = registeredBlock();
    if (block == nullptr) {
        return;
    }
    TraceMessage(block->logger.load(std::memory_order_relaxed), traceMessageFlags,
                 &traceMessageGuid(unit), number, arguments..., static_cast<void*>(nullptr),
                 size_t{0});
}

}  // namespace

std::atomic<const void*> traceControl{&traceControl};

const GUID& traceMessageGuid(TraceUnit unit) noexcept {
    return messageGuids[static_cast<int>(unit)];
}

void registerTracing() noexcept {
    controlBlock.next = nullptr;
    controlBlock.registrationHandle = 0;
    controlBlock.logger.store(0, std::memory_order_relaxed);
    controlBlock.flagCount = 1;
    controlBlock.level.store(0, std::memory_order_relaxed);
    controlBlock.options = 0;
    controlBlock.flags.store(0, std::memory_order_relaxed);
    controlBlock.controlGuid = &traceControlGuid;
    traceControl.store(&controlBlock, std::memory_order_relaxed);

    TRACE_GUID_REGISTRATION registration{&traceControlGuid, nullptr};
    TRACEHANDLE handle = 0;
    if (RegisterTraceGuidsW(traceControlCallback, &controlBlock, &traceControlGuid, 1,
                            &registration, nullptr, nullptr, &handle) == ERROR_SUCCESS) {
        controlBlock.registrationHandle = handle;
    }
}

void unregisterTracing() noexcept {
    if (controlBlock.registrationHandle != 0) {
        UnregisterTraceGuids(controlBlock.registrationHandle);
        controlBlock.registrationHandle = 0;
    }
    traceControl.store(&traceControl, std::memory_order_relaxed);
}

ULONG WINAPI traceControlCallback(WMIDPREQUESTCODE requestCode, PVOID context,
                                  ULONG* bufferSize, PVOID buffer) {
    auto* block = static_cast<TraceControlBlock*>(context);
    if (block == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (bufferSize != nullptr) {
        *bufferSize = 0;
    }
    TRACEHANDLE logger = 0;
    UCHAR level = 0;
    ULONG flags = 0;
    switch (requestCode) {
    case WMI_ENABLE_EVENTS:
        logger = GetTraceLoggerHandle(buffer);
        level = GetTraceEnableLevel(logger);
        flags = GetTraceEnableFlags(logger);
        break;
    case WMI_DISABLE_EVENTS:
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    block->logger.store(logger, std::memory_order_relaxed);
    block->level.store(level, std::memory_order_relaxed);
    block->flags.store(flags, std::memory_order_relaxed);
    return ERROR_SUCCESS;
}

void traceWrite(TraceUnit unit, USHORT number) noexcept { writeMessage(unit, number); }

void traceWrite(TraceUnit unit, USHORT number, LONG value) noexcept {
    writeMessage(unit, number, static_cast<const void*>(&value), sizeof(value));
}

void traceWrite(TraceUnit unit, USHORT number, LONG first, LONG second) noexcept {
    writeMessage(unit, number, static_cast<const void*>(&first), sizeof(first),
                 static_cast<const void*>(&second), sizeof(second));
}

void traceWrite(TraceUnit unit, USHORT number, const WCHAR* text) noexcept {
    if (text == nullptr) {
        text = L"NULL";
    } else if (*text == L'\0') {
        text = L"<NULL>";
    }
    writeMessage(unit, number, static_cast<const void*>(text),
                 (wcslen(text) + 1) * sizeof(WCHAR));
}

void traceWrite(TraceUnit unit, USHORT number, std::wstring_view text) noexcept {
    if (text.empty()) {
        traceWrite(unit, number, L"");
        return;
    }
    // The message needs the characters with their terminator: a sentence fits a
    // buffer on the stack, so that tracing each one allocates nothing.
    WCHAR local[256];
    if (text.size() < std::size(local)) {
        std::wmemcpy(local, text.data(), text.size());
        local[text.size()] = L'\0';
        traceWrite(unit, number, local);
        return;
    }
    try {
        const std::wstring terminated(text);
        traceWrite(unit, number, terminated.c_str());
    } catch (...) {
        // Tracing never fails its caller; the message is lost.
    }
}

}  // namespace torven
