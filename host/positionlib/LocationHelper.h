// The position library's interface: what the driver finds in LocationHelper.dll.
//
// The driver resolves the entry points by name and calls them through the pointer
// types below. This machine's build of the library (host/positionlib) ignores the
// port it is given and takes its settings from the environment each time
// LocationHelperStart runs:
//
//   TORVEN_POSITION_SOURCE     where the NMEA text comes from (required):
//                                PATH                a capture file, delivered once
//                                serial:PATH[@BAUD]  a serial device, raw 8N1, 9600
//                                                    baud unless given (1200..921600)
//                                tcp:HOST:PORT       a TCP stream, [HOST] for IPv6;
//                                                    connected within 3 s
//   TORVEN_POSITION_CHUNKING   how the text is cut into deliveries:
//                                lines (default)     one line per delivery, its line
//                                                    feed included
//                                bytes:N             N bytes (1..65536) per delivery
//                                random:SEED         1..TORVEN_POSITION_CHUNK_MAX
//                                                    bytes per delivery: 1 + the next
//                                                    output of std::mt19937(SEED)
//                                                    modulo the maximum
//   TORVEN_POSITION_CHUNK_MAX  longest random cut, 120 unless given (1..65536)
//   TORVEN_POSITION_PACE       fast (default): as quickly as the source gives text;
//                              realtime: before a sentence whose hhmmss.sss time is
//                              later than the previous timed sentence's, wait the
//                              difference, at most 2 s
//   TORVEN_POSITION_RECONNECT  what a serial or TCP source does at the end of its
//                              stream: off (default) stays ended; on opens it again
//                              after 1 s, and again after twice as long each time
//                              that fails, 30 s at most (back to 1 s once text
//                              comes)
//   TORVEN_POSITION_EMULATE_MODEM  off (default) or on: an ordinary receiver's text
//                              turned into what the modem's library delivers (GP
//                              talkers, one GSA and one GSV set a run, a $PZXFI
//                              after each GGA; see ModemEmulation.h)
//
// An empty variable counts as unset. Start fails (low byte 0, one line on stderr)
// when a setting is malformed or the source cannot be opened.
//
// A cut is delivered once all of its bytes have arrived, so a seed cuts a stream as
// it cuts the same text from a file. NUL bytes in the input are dropped, so that
// each delivery's C string holds all of its text. A line longer than 4096 bytes is
// delivered in pieces of that length. When the source ends (end of file, peer
// closed, device gone) the rest is delivered, and the library stays started,
// delivering nothing, until LocationHelperStop, or opens a live source again as
// TORVEN_POSITION_RECONNECT says. The end of a live source, each attempt to open it
// again and its return are each one line on stderr, as they happen.
//
// All callbacks come from one thread of the library, one at a time, and none comes
// after LocationHelperStop has returned.
#pragma once

#include <platform/Kernel.h>

#include <wchar.h>

#if defined(__GNUC__) && !defined(_WIN32)
#define LOCATION_HELPER_EXPORT __attribute__((visibility("default")))
#else
#define LOCATION_HELPER_EXPORT
#endif

// text: NUL-terminated 8-bit NMEA text; a sentence may be split across calls.
typedef void (*SentenceCallback)(const char* text);

// Low byte 1: started. Fails while the library is started or still stopping, and
// for a null callback. port and context are the driver's port name; unused here.
typedef BYTE (*LocationHelperStartFn)(const wchar_t* port, SentenceCallback callback,
                                      const wchar_t* context);

// Low byte 1: stopped, after the last callback has returned. 0 when not started;
// while another stop is under way it waits for that one, then returns 0. Also 0 from
// inside a callback or the delivery hook, which cannot wait for their own thread.
typedef BYTE (*LocationHelperStopFn)(void);

// Not part of the vendor's interface: an extension of this build for the host and
// the tests, so that a replay can run in lockstep. The hook runs on the delivery
// thread after each callback has returned, before the next delivery. A change takes
// effect from the next delivery; a hook being replaced may still be running.
typedef void (*LocationHelperDeliveryHook)(void* context);
typedef void (*LocationHelperSetDeliveryHookFn)(LocationHelperDeliveryHook hook, void* context);

// Also an extension: a hook of the same kind run on the delivery thread just before
// each callback is called, so that a benchmark can time from the hand-over.
typedef void (*LocationHelperSetHandOverHookFn)(LocationHelperDeliveryHook hook, void* context);

// Also an extension: runs once on the delivery thread when the source has ended for
// good (a capture at its end, a live source that is not to be opened again), after
// the last delivery and its hook. failed is 1 when a read failed, 0 for a clean end
// (end of file, peer closed, a serial line hung up).
typedef void (*LocationHelperEndHook)(void* context, BYTE failed);
typedef void (*LocationHelperSetEndHookFn)(LocationHelperEndHook hook, void* context);

// Also an extension: a descriptor the library watches, without reading it, while a
// start connects to a TCP source; once it is readable the start gives up at once
// and fails. -1 (the default) for none.
typedef void (*LocationHelperSetCancelDescriptorFn)(int fd);

extern "C" {
LOCATION_HELPER_EXPORT BYTE LocationHelperStart(const wchar_t* port, SentenceCallback callback,
                                                const wchar_t* context);
LOCATION_HELPER_EXPORT BYTE LocationHelperStop(void);
LOCATION_HELPER_EXPORT void LocationHelperSetDeliveryHook(LocationHelperDeliveryHook hook,
                                                          void* context);
LOCATION_HELPER_EXPORT void LocationHelperSetHandOverHook(LocationHelperDeliveryHook hook,
                                                          void* context);
LOCATION_HELPER_EXPORT void LocationHelperSetEndHook(LocationHelperEndHook hook, void* context);
LOCATION_HELPER_EXPORT void LocationHelperSetCancelDescriptor(int fd);
}
