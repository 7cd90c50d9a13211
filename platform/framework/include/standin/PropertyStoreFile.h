// Where the stand-in framework keeps a device's named property store, for a host that
// locks the file for the life of its run, or checks it against its other files.
#pragma once

#include <standin/FrameworkHost.h>

#include <string>

namespace standin {

// The file RetrieveDevicePropertyStore keeps the device's own store in (no service
// name), as a UTF-8 path; or the error it would answer for the name.
TORVEN_PLATFORM_API_CXX HRESULT propertyStoreFile(const FrameworkHostOptions& options,
                                                  std::string& path);

}  // namespace standin
