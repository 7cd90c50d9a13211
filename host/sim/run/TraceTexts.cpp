#include "run/TraceTexts.h"

#include "run/Text.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace sim {
namespace {

using torven::TraceUnit;

// The messages the run reads, in the order of ReadTrace: what the run makes of each,
// then its text.
const ReadTraceRow readTraceTable[] = {
    {ReadTrace::LibraryNotLoaded,
     "a sensor that did not come up fails with \"the driver could not load its position library\"",
     {TraceUnit::Sensor, 11, true, "the position library could not be loaded"}},
    {ReadTrace::StoreNotKept,
     "a sensor that did not come up fails with the store and why it could not be kept (the "
     "message's result code)",
     {TraceUnit::Sensor, 13, true, "the persistent identifier could not be read or stored: {hr}"}},
    {ReadTrace::NoAdapter,
     "a refused connection fails with \"no network adapter of the modem matches the instance "
     "identifier\"",
     {TraceUnit::Sensor, 40, true, "client connect refused, no network adapter of the modem: {hr}"}},
    {ReadTrace::LibraryNotStarted,
     "a connection whose library did not start fails with the library's own lines (or, a live "
     "run's, ends quietly after a Ctrl-C)",
     {TraceUnit::Sensor, 41, true, "client connect: the position library did not start"}},
    {ReadTrace::SentenceFramed,
     "counted: the summary's unframed_lines are the capture's lines less these; $PZXFI and "
     "other talkers counted apart for the line that says why no fix came",
     {TraceUnit::SentenceParsing, 10, false, "sentence {s}"}},
    {ReadTrace::ChecksumMismatch,
     "counted: the summary's checksum_failures",
     {TraceUnit::SentenceParsing, 11, false, "checksum mismatch: computed {x}, received {x}"}},
};

// Every other trace point of driver/, sensor/ and nmea/.
const TraceText traceTexts[] = {
    {TraceUnit::Driver, 10, false, "device add finished: {hr}"},

    {TraceUnit::Device, 10, true, "event worker started without its device"},
    {TraceUnit::Device, 11, true, "event worker could not join the COM apartment"},
    {TraceUnit::Device, 12, true, "event worker could not create its report (value set, collection, identifier)"},
    {TraceUnit::Device, 13, false, "data report sent"},
    {TraceUnit::Device, 14, false, "state change sent"},
    {TraceUnit::Device, 15, false, "event worker stopping"},
    {TraceUnit::Device, 16, true, "event worker's wait failed; it stops"},
    {TraceUnit::Device, 17, true, "device add without a driver or an initialisation object"},
    {TraceUnit::Device, 18, true, "creating the device object failed: {hr}"},
    {TraceUnit::Device, 19, true, "the device instance identifier could not be taken: {hr}"},
    {TraceUnit::Device, 20, false, "framework device created: {hr}"},
    {TraceUnit::Device, 21, true, "the device object gave no IUnknown: {hr}"},
    {TraceUnit::Device, 22, false, "request handed to the class extension: {hr}"},
    {TraceUnit::Device, 23, false, "preparing the hardware"},
    {TraceUnit::Device, 24, true,
     "preparation without a device, its events or an instance identifier"},
    {TraceUnit::Device, 25, false, "prepared again without a release: starting afresh"},
    {TraceUnit::Device, 26, true, "creating the default queue failed: {hr}"},
    {TraceUnit::Device, 27, true, "creating the sensor failed: {hr}"},
    {TraceUnit::Device, 28, true, "initialising the sensor failed: {hr}"},
    {TraceUnit::Device, 29, true, "creating the sensor class extension failed: {hr}"},
    {TraceUnit::Device, 30, true, "the sensor gave no IUnknown: {hr}"},
    {TraceUnit::Device, 31, true, "initialising the sensor class extension failed: {hr}"},
    {TraceUnit::Device, 32, true, "starting the event worker failed: {hr}"},
    {TraceUnit::Device, 33, false, "releasing the hardware"},
    {TraceUnit::Device, 34, false, "cleaning up a client's file"},
    {TraceUnit::Device, 35, false, "entering D0"},
    {TraceUnit::Device, 36, false, "woken from sleep: streaming resumed"},
    {TraceUnit::Device, 37, true, "entering D0: the system power action is unknown: {hr}"},
    {TraceUnit::Device, 38, false, "leaving D0"},
    {TraceUnit::Device, 39, false, "going to sleep: streaming suspended"},
    {TraceUnit::Device, 40, true, "leaving D0: the system power action is unknown: {hr}"},
    {TraceUnit::Device, 41, false, "query remove granted: streaming until the removal"},
    {TraceUnit::Device, 42, false, "query stop granted: streaming until the stop"},
    {TraceUnit::Device, 43, false, "surprise removal: streaming stopped"},
    {TraceUnit::Device, 45, false, "data event posted to the class extension"},
    {TraceUnit::Device, 46, true, "data event not posted: no collection or no class extension"},
    {TraceUnit::Device, 47, false, "state change posted to the class extension"},
    {TraceUnit::Device, 48, true, "state change not posted: no class extension"},
    {TraceUnit::Device, 50, true, "request refused: no class extension, not ready"},

    {TraceUnit::Queue, 10, true, "queue creation without a device"},
    {TraceUnit::Queue, 11, true, "creating the queue object failed: {hr}"},
    {TraceUnit::Queue, 12, false, "default queue created: {hr}"},
    {TraceUnit::Queue, 13, true, "the queue object gave no IUnknown: {hr}"},
    {TraceUnit::Queue, 14, false, "sensor request forwarded"},
    {TraceUnit::Queue, 15, true, "request with an unsupported control code refused"},

    {TraceUnit::Sensor, 10, true, "initialisation without an instance identifier or a device"},
    {TraceUnit::Sensor, 12, true, "the sensor's containers could not be made: {hr}"},
    {TraceUnit::Sensor, 14, true, "resume: no network adapter of the modem; the stream stays off"},
    {TraceUnit::Sensor, 15, true, "resume: the position library did not start"},
    {TraceUnit::Sensor, 16, false, "resume: no client connected, nothing to start"},
    {TraceUnit::Sensor, 17, false, "suspend: no client connected, nothing to stop"},
    {TraceUnit::Sensor, 18, false, "stop: no client connected, nothing to stop"},
    {TraceUnit::Sensor, 19, true, "the position library did not stop; it stays loaded"},
    {TraceUnit::Sensor, 20, true, "creating the containers failed: {hr}"},
    {TraceUnit::Sensor, 21, true, "filling the containers failed: {hr}"},
    {TraceUnit::Sensor, 22, false, "containers created and filled"},
    {TraceUnit::Sensor, 23, true, "no memory for a delivery; it is lost"},
    {TraceUnit::Sensor, 30, false, "supported sensor objects answered: {hr}"},
    {TraceUnit::Sensor, 31, false, "supported properties answered: {hr}"},
    {TraceUnit::Sensor, 32, false, "supported data fields answered: {hr}"},
    {TraceUnit::Sensor, 33, false, "supported events answered: {hr}"},
    {TraceUnit::Sensor, 34, false, "properties answered: {hr}"},
    {TraceUnit::Sensor, 35, false, "data fields answered: {hr}"},
    {TraceUnit::Sensor, 36, false, "property writes refused: {hr}"},
    {TraceUnit::Sensor, 37, false, "value copied for property id {n}"},
    {TraceUnit::Sensor, 38, false, "a data field could not be read: {hr}"},
    {TraceUnit::Sensor, 42, true, "client disconnect without a connected client"},
    {TraceUnit::Sensor, 43, true, "client disconnect: the position library did not stop"},
    {TraceUnit::Sensor, 44, false, "client disconnected, {n} still connected"},
    {TraceUnit::Sensor, 45, true, "unsubscribe without a subscriber"},
    {TraceUnit::Sensor, 46, true, "creating an answer container failed: {hr}"},
    {TraceUnit::Sensor, 47, true, "no memory for the sensor identifier"},
    {TraceUnit::Sensor, 48, true, "no memory for the list of supported events"},
    {TraceUnit::Sensor, 58, true, "network adapter search without a device or instance part"},
    {TraceUnit::Sensor, 59, true, "network adapter search: no device information set"},
    {TraceUnit::Sensor, 60, false, "network adapter path: {s}"},
    {TraceUnit::Sensor, 61, false, "friendly name not looked up: no property store yet"},
    {TraceUnit::Sensor, 62, true, "friendly name not looked up: no instance identifier"},
    {TraceUnit::Sensor, 63, true, "serial port search without a device or instance part"},
    {TraceUnit::Sensor, 64, true, "serial port search: no device information set"},
    {TraceUnit::Sensor, 65, false, "serial port name: {s}"},
    {TraceUnit::Sensor, 66, true, "supported properties: no network adapter of the modem: {hr}"},
    {TraceUnit::Sensor, 67, true, "no network adapter of the modem found"},

    {TraceUnit::SentenceParsing, 12, true,
     "unfinished sentence of {n} characters too long, dropped to the next $"},
    {TraceUnit::SentenceParsing, 13, true, "no memory for framing; the held-over text is lost"},
    {TraceUnit::SentenceParsing, 14, false, "unfinished sentence dropped at the next $: {s}"},

    {TraceUnit::PositionLibrary, 10, false, "position library path: {s}"},
    {TraceUnit::PositionLibrary, 11, true, "position library not loadable, missing: {s}"},
    {TraceUnit::PositionLibrary, 12, false, "position library start answered {n}"},
    {TraceUnit::PositionLibrary, 13, false, "position library stop answered {n}"},
};

const char* const unitNames[torven::traceUnitCount] = {
    "driver", "device", "queue", "sensor", "sentence parsing", "position library",
};

LONG longOf(const std::vector<BYTE>& bytes) {
    LONG value = 0;
    if (bytes.size() == sizeof value) {
        std::memcpy(&value, bytes.data(), sizeof value);
    }
    return value;
}

// A wide text with its terminator; control characters shown escaped, a sentence's
// closing CR left out.
std::string textOf(const std::vector<BYTE>& bytes) {
    std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
    wide = wide.substr(0, wide.find(L'\0'));
    if (!wide.empty() && wide.back() == L'\r') {
        wide.pop_back();
    }
    std::wstring shown;
    for (const wchar_t c : wide) {
        if (c < 0x20 || c == 0x7f) {
            wchar_t escape[8];
            std::swprintf(escape, 8, L"\\x%02X", static_cast<unsigned>(c));
            shown += escape;
        } else {
            shown += c;
        }
    }
    return utf8(shown);
}

std::string argumentText(const std::string& kind, const std::vector<BYTE>& bytes) {
    char text[32];
    if (kind == "hr") {
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(longOf(bytes)));
    } else if (kind == "x") {
        std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(longOf(bytes)));
    } else if (kind == "n") {
        std::snprintf(text, sizeof text, "%ld", static_cast<long>(longOf(bytes)));
    } else {
        return textOf(bytes);
    }
    return text;
}

std::string rawArguments(const standin::TraceRecord& record) {
    std::string text;
    for (const std::vector<BYTE>& argument : record.arguments) {
        text += " [" + std::to_string(argument.size()) + " bytes]";
    }
    return text;
}

}  // namespace

const ReadTraceRow& readTraceRow(ReadTrace which) {
    return readTraceTable[static_cast<int>(which)];
}

std::vector<TraceText> allTraceTexts() {
    std::vector<TraceText> all;
    for (const ReadTraceRow& row : readTraceTable) {
        all.push_back(row.message);
    }
    all.insert(all.end(), std::begin(traceTexts), std::end(traceTexts));
    return all;
}

const TraceText* findTraceText(TraceUnit unit, USHORT number) {
    for (const ReadTraceRow& row : readTraceTable) {
        if (row.message.unit == unit && row.message.number == number) {
            return &row.message;
        }
    }
    for (const TraceText& entry : traceTexts) {
        if (entry.unit == unit && entry.number == number) {
            return &entry;
        }
    }
    return nullptr;
}

std::optional<TraceUnit> traceUnitOf(const standin::TraceRecord& record) {
    for (int unit = 0; unit < torven::traceUnitCount; ++unit) {
        if (IsEqualGUID(record.messageGuid,
                        torven::traceMessageGuid(static_cast<TraceUnit>(unit)))) {
            return static_cast<TraceUnit>(unit);
        }
    }
    return std::nullopt;
}

std::string describeTrace(const standin::TraceRecord& record) {
    const std::optional<TraceUnit> unit = traceUnitOf(record);
    if (!unit) {
        return "message " + std::to_string(record.messageNumber) + " of unknown unit " +
               guidText(record.messageGuid) + rawArguments(record);
    }
    std::string line = std::string(unitNames[static_cast<int>(*unit)]) + " " +
                       std::to_string(record.messageNumber);
    const TraceText* entry = findTraceText(*unit, record.messageNumber);
    if (entry == nullptr) {
        return line + ": no text for this message" + rawArguments(record);
    }
    line += entry->error ? " error: " : " info: ";
    std::size_t next = 0;
    for (const char* at = entry->text; *at != '\0'; ++at) {
        const char* close = *at == '{' ? std::strchr(at, '}') : nullptr;
        if (close == nullptr) {
            line += *at;
            continue;
        }
        const std::string kind(at + 1, close);
        line += next < record.arguments.size() ? argumentText(kind, record.arguments[next]) : "?";
        ++next;
        at = close;
    }
    return line;
}

}  // namespace sim
