// The stand-in's in-process class registry behind CoCreateInstance. On Windows it is
// the framework library's own table, which its DllGetClassObject serves; nothing
// outside the library sees it.
#pragma once

#include <platform/Com.h>

#ifdef _WIN32
#define TORVEN_CLASS_REGISTRY_API
#else
#define TORVEN_CLASS_REGISTRY_API TORVEN_PLATFORM_API_CXX
#endif

namespace standin {

// Makes a new object of the class and queries it for riid into *object.
using CreateInstanceFunction = HRESULT (*)(REFIID riid, void** object);

// Adds a class, or replaces the function of one already there. The stand-in's own
// classes register themselves when the library is loaded.
TORVEN_CLASS_REGISTRY_API void registerClass(REFCLSID clsid, CreateInstanceFunction create);
TORVEN_CLASS_REGISTRY_API void unregisterClass(REFCLSID clsid);

}  // namespace standin
