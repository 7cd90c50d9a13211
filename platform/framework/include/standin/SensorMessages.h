// How a sensor client and the class extension talk inside one process: one
// request struct in a device I/O control request's input buffer, one reply struct
// in its output buffer, and the registry through which the class extension reaches
// a client's event callback. Private to the stand-in: the driver never sees it.
//
// Both structs carry interface pointers, so they are only meaningful within the
// process that made them. Neither side assumes a buffer is aligned for them: each
// copies the struct in or out byte-wise.
#pragma once

#include <platform/PortableDevice.h>
#include <platform/Sensors.h>
#include <platform/Umdf.h>
#include <standin/SensorClient.h>

#include <cstddef>
#include <memory>

namespace standin::sensorwire {

// Kept as an integer in the request, so that a value outside this list reaches the
// class extension and is refused there instead of being undefined behaviour.
enum class Command : ULONG {
    connect = 1,
    disconnect,
    subscribe,
    unsubscribe,
    supportedSensors,
    supportedProperties,
    supportedDataFields,
    supportedEvents,
    getProperties,
    getDataFields,
    setProperties,
};

constexpr ULONG firstCommand = static_cast<ULONG>(Command::connect);
constexpr ULONG lastCommand = static_cast<ULONG>(Command::setProperties);

// The commands a read-only request (IOCTL_WPD_MESSAGE_READ_ACCESS) may carry: the
// six that only read. Writing properties, and connecting, subscribing and their
// reversals, which change what the driver counts, need the read-write code.
constexpr bool onlyReads(Command command) {
    switch (command) {
        case Command::supportedSensors:
        case Command::supportedProperties:
        case Command::supportedDataFields:
        case Command::supportedEvents:
        case Command::getProperties:
        case Command::getDataFields:
            return true;
        default:
            return false;
    }
}

constexpr size_t maxSensorIdLength = 127;

struct Request {
    ULONG command;
    // Terminated within the array; one without a terminator is refused.
    WCHAR sensorId[maxSensorIdLength + 1];
    // The command's input, borrowed: the client keeps its reference until the
    // request completes. Keys for getProperties and getDataFields, values for
    // setProperties; null otherwise.
    IPortableDeviceKeyCollection* keys;
    IPortableDeviceValues* values;
};

// Written only by a request completed with S_OK, and then all of it. On a failed
// result every pointer is null: whatever the driver handed out with a failure is
// given back by the class extension.
struct Reply {
    HRESULT result;  // the driver's answer, or the class extension's own (below)
    // One reference each, which the client takes over. Only the command's own is set.
    IPortableDeviceValuesCollection* sensors;
    IPortableDeviceKeyCollection* keys;
    IPortableDeviceValues* values;  // getProperties, getDataFields, setProperties
    // supportedEvents: task memory the client frees with CoTaskMemFree.
    GUID* events;
    ULONG eventCount;
};

// Request completion statuses, besides S_OK: the class extension before Initialize
// or after Uninitialize (HRESULT_FROM_WIN32(ERROR_NOT_READY))...
constexpr HRESULT notReady = HRESULT_FROM_WIN32(21);
// ...a control code other than the two message codes...
constexpr HRESULT unsupportedCode = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
// ...an output buffer too small for a Reply. A short input buffer, an unknown
// command, an unterminated sensor id or a request without a client file complete
// with E_INVALIDARG, and a command the read-only code may not carry with
// E_ACCESSDENIED; none of these reaches the driver.
constexpr HRESULT replyDoesNotFit = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

// Reply results the class extension gives without asking the driver, since it
// keeps each client file's connection and subscription itself: S_FALSE for a
// second connect or subscribe on the same file; E_UNEXPECTED for a disconnect or
// unsubscribe of a file that is not connected or subscribed, and for a subscribe
// before connect. A driver that answers success without the answer's container
// (or with a count of events but no array) is answered E_UNEXPECTED as well.

// The event-sink registry: one callback per client file, the way the class
// extension reaches a subscribed client.
struct EventSink;

// Registers callback for file, replacing what was registered for it before.
TORVEN_PLATFORM_API_CXX std::shared_ptr<EventSink> openEventSink(
    IWDFFile* file, SensorClient::EventCallback callback);
// Takes the sink out (if it is still the file's) and returns once no call of its
// callback runs on another thread; a call on this thread, which is closing its own
// sink from inside the callback, is not waited for. No call starts afterwards.
TORVEN_PLATFORM_API_CXX void closeEventSink(IWDFFile* file, const std::shared_ptr<EventSink>& sink);
// Calls the file's callback, if one is registered, on this thread.
TORVEN_PLATFORM_API_CXX void deliverEvent(IWDFFile* file, const SensorEvent& event);

}  // namespace standin::sensorwire
