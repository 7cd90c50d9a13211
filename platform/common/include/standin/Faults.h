// Fault injection and leak accounting for tests.
//
// Each fail* call arms one failure: the nth matching call from now on (1 is the
// very next) fails as the platform fails when it runs out of memory; 0 disarms.
// The live counts let a test assert that everything it made was given back.
#pragma once

#include <platform/Com.h>

namespace standin {

#ifndef _WIN32
// The Win32 side's failures: the stand-in's own. On Windows the system's functions
// are called, and only the framework's failures below can be armed.

// CoInitializeEx answers E_OUTOFMEMORY and joins no apartment.
TORVEN_PLATFORM_API_CXX void failApartmentJoin(unsigned nth);
// CoCreateInstance of this class answers E_OUTOFMEMORY and creates nothing.
TORVEN_PLATFORM_API_CXX void failCreateInstance(REFCLSID clsid, unsigned nth);
// CoTaskMemAlloc returns null (so does CoTaskMemRealloc).
TORVEN_PLATFORM_API_CXX void failTaskMemAlloc(unsigned nth);
// SysAllocString and SysAllocStringLen return null.
TORVEN_PLATFORM_API_CXX void failBstrAlloc(unsigned nth);
// CreateEventW returns null with ERROR_NOT_ENOUGH_MEMORY.
TORVEN_PLATFORM_API_CXX void failEventCreation(unsigned nth);
// CreateThread returns null with ERROR_NOT_ENOUGH_MEMORY and starts nothing.
TORVEN_PLATFORM_API_CXX void failThreadCreation(unsigned nth);
// LoadLibraryW returns null with ERROR_MOD_NOT_FOUND, as if the file were missing,
// and loads nothing.
TORVEN_PLATFORM_API_CXX void failLoadLibrary(unsigned nth);
// GetProcAddress of a loaded module returns null with ERROR_PROC_NOT_FOUND.
TORVEN_PLATFORM_API_CXX void failGetProcAddress(unsigned nth);
#endif  // _WIN32

// IPortableDeviceValues::SetValue (and the typed setters, which go through it)
// answers E_OUTOFMEMORY and stores nothing.
TORVEN_PLATFORM_API_CXX void failSetValue(unsigned nth);
// A read of a device's named property store (GetNamedValue, GetNameCount, GetNameAt)
// answers HRESULT_FROM_WIN32(ERROR_READ_FAULT) and reads nothing.
TORVEN_PLATFORM_API_CXX void failPropertyStoreRead(unsigned nth);
// A write of a store's file (SetNamedValue, or RetrieveDevicePropertyStore making a
// missing store) answers HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), as a disk failing
// mid-write would, and leaves the file as it was.
TORVEN_PLATFORM_API_CXX void failPropertyStoreWrite(unsigned nth);
// ISensorClassExtension::Initialize answers E_OUTOFMEMORY and binds nothing.
TORVEN_PLATFORM_API_CXX void failClassExtensionInitialize(unsigned nth);
// Disarms every armed failure.
TORVEN_PLATFORM_API_CXX void clearFaults();
// Whether any failure armed here or with failSetupApiCall has yet to strike: after
// a run, true means the run made fewer matching calls than the failure waited for.
TORVEN_PLATFORM_API_CXX bool faultsPending();

struct Outstanding {
    long objects;           // live objects of the stand-in's own classes
    long bstrs;             // BSTRs allocated and not yet freed
    long taskMemoryBlocks;  // task-memory blocks allocated and not yet freed
    // Open kernel-object handles. Initialised so that the three-count brace lists
    // written before it still compile without a missing-initialiser warning.
    long handles = 0;
};
TORVEN_PLATFORM_API_CXX Outstanding outstanding();

// For the stand-in's own classes: each object reports its construction and
// destruction, and each SetValue asks whether it is the one armed to fail.
TORVEN_PLATFORM_API_CXX void objectCreated();
TORVEN_PLATFORM_API_CXX void objectDestroyed();
TORVEN_PLATFORM_API_CXX bool setValueShouldFail();

}  // namespace standin
