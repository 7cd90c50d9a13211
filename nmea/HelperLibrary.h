// The binding to the position library, LocationHelper.dll: where it is found, its two
// entry points, and the module handle that keeps them valid.
//
// No lock of its own: the owner serialises load, start, stop and reset.
#pragma once

#include <platform/Kernel.h>
#include <platform/Loader.h>

#include <string>

namespace torven {

// The library's own types, declared here because its header belongs to the library.

// text: NUL-terminated 8-bit NMEA text in the ANSI code page, one or more sentences
// each ending in a line feed; a sentence may be split across calls.
using SentenceCallback = void (*)(const char* text);

// 1: started. port and context both carry the port name.
using LocationHelperStartFn = BYTE (*)(const WCHAR* port, SentenceCallback callback,
                                       const WCHAR* context);

// 1: stopped, and the last callback has returned.
using LocationHelperStopFn = BYTE (*)();

class HelperLibrary {
public:
    HelperLibrary() noexcept = default;
    // Frees a module it loaded but does not stop the library: an owner that started
    // it stops it first, or the library's thread would outlive its code.
    ~HelperLibrary();
    HelperLibrary(const HelperLibrary&) = delete;
    HelperLibrary& operator=(const HelperLibrary&) = delete;

    // <system folder>\drivers\UMDF\LocationHelper.dll; empty when there is no system
    // folder to put it under.
    static std::wstring libraryPath() noexcept;

    // true with both entries resolved; false with every field cleared again.
    bool load() noexcept;

    // 1: started; from then on the library calls callback on a thread of its own,
    // one call at a time, until stop returns 1. 0 while not loaded.
    BYTE start(const WCHAR* portName, SentenceCallback callback) noexcept;

    // 1: stopped; no callback comes after it. 0 while not loaded. Never call it from
    // inside the callback, which cannot wait for its own thread.
    BYTE stop() noexcept;

    // Frees the module only if this binding loaded it. Forgets a start that was not
    // stopped, so an owner stops a running library first.
    void reset() noexcept;

    // Between a start that answered 1 and a stop that answered 1.
    bool running() const noexcept { return started; }

    LocationHelperStartFn startEntry = nullptr;
    LocationHelperStopFn stopEntry = nullptr;
    HMODULE module = nullptr;
    BYTE ownsModule = 0;  // 1: module was loaded here and is freed here

private:
    bool started = false;
};

}  // namespace torven
