// The failures a test arms with a count alone, apart from the arming functions
// (Faults.h) so that the stand-in's files can name one without the COM declarations.
#pragma once

namespace standin {

// Every failure armed with a count alone. Arming, clearing and the pending query all
// go through this one list, so a failure added here is cleared and reported with the
// rest. (Creating an instance of one class is armed per class: failCreateInstance.)
enum class Fault : unsigned {
#ifndef _WIN32
    // The Win32 side's failures: the stand-in's own. On Windows the system's functions
    // are called, and only the framework's failures below can be armed.
    apartmentJoin,
    taskMemAlloc,
    bstrAlloc,
    eventCreation,
    threadCreation,
    loadLibrary,
    getProcAddress,
    setupApiCall,  // armed with its error by failSetupApiCall
#endif
    setValue,
    propertyStoreRead,
    propertyStoreWrite,
    classExtensionInitialize,
    count  // not a failure: the number of them
};

}  // namespace standin
