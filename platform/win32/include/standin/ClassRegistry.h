// The stand-in's in-process class registry behind CoCreateInstance.
#pragma once

#include <platform/Com.h>

namespace standin {

// Makes a new object of the class and queries it for riid into *object.
using CreateInstanceFunction = HRESULT (*)(REFIID riid, void** object);

// Adds a class, or replaces the function of one already there. The stand-in's own
// classes register themselves when the library is loaded.
TORVEN_PLATFORM_API_CXX void registerClass(REFCLSID clsid, CreateInstanceFunction create);
TORVEN_PLATFORM_API_CXX void unregisterClass(REFCLSID clsid);

}  // namespace standin
