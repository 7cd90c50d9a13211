// Fault injection and leak accounting for tests.
//
// Each fail* call arms one failure: the nth matching call from now on (1 is the
// very next) fails as the platform fails when it runs out of memory; 0 disarms.
// The live counts let a test assert that everything it made was given back.
#pragma once

#include <platform/Com.h>
#include <standin/FaultList.h>

namespace standin {

// Arms one failure of the list in FaultList.h, as the named functions below do.
TORVEN_PLATFORM_API_CXX void fail(Fault fault, unsigned nth);
// A few words saying which calls fail, for a test's legend.
TORVEN_PLATFORM_API_CXX const char* faultName(Fault fault);

#ifndef _WIN32
// CoInitializeEx answers E_OUTOFMEMORY and joins no apartment. Counts only the calls
// with valid arguments.
inline void failApartmentJoin(unsigned nth) { fail(Fault::apartmentJoin, nth); }
// CoCreateInstance of this class answers E_OUTOFMEMORY and creates nothing.
TORVEN_PLATFORM_API_CXX void failCreateInstance(REFCLSID clsid, unsigned nth);
// CoTaskMemAlloc returns null (so does CoTaskMemRealloc).
inline void failTaskMemAlloc(unsigned nth) { fail(Fault::taskMemAlloc, nth); }
// SysAllocString and SysAllocStringLen return null.
inline void failBstrAlloc(unsigned nth) { fail(Fault::bstrAlloc, nth); }
// CreateEventW returns null with ERROR_NOT_ENOUGH_MEMORY.
inline void failEventCreation(unsigned nth) { fail(Fault::eventCreation, nth); }
// CreateThread returns null with ERROR_NOT_ENOUGH_MEMORY and starts nothing.
inline void failThreadCreation(unsigned nth) { fail(Fault::threadCreation, nth); }
// LoadLibraryW returns null with ERROR_MOD_NOT_FOUND, as if the file were missing,
// and loads nothing.
inline void failLoadLibrary(unsigned nth) { fail(Fault::loadLibrary, nth); }
// GetProcAddress of a loaded module returns null with ERROR_PROC_NOT_FOUND.
inline void failGetProcAddress(unsigned nth) { fail(Fault::getProcAddress, nth); }
#endif  // _WIN32

// IPortableDeviceValues::SetValue (and the typed setters, which go through it)
// answers E_OUTOFMEMORY and stores nothing.
inline void failSetValue(unsigned nth) { fail(Fault::setValue, nth); }
// A read of a device's named property store (GetNamedValue, GetNameCount, GetNameAt)
// answers HRESULT_FROM_WIN32(ERROR_READ_FAULT) and reads nothing.
inline void failPropertyStoreRead(unsigned nth) { fail(Fault::propertyStoreRead, nth); }
// A write of a store's file (SetNamedValue, or RetrieveDevicePropertyStore making a
// missing store) answers HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), as a disk failing
// mid-write would, and leaves the file as it was.
inline void failPropertyStoreWrite(unsigned nth) { fail(Fault::propertyStoreWrite, nth); }
// ISensorClassExtension::Initialize answers E_OUTOFMEMORY and binds nothing.
inline void failClassExtensionInitialize(unsigned nth) {
    fail(Fault::classExtensionInitialize, nth);
}
// Disarms every armed failure, those of failCreateInstance and failSetupApiCall too.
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
