// The one class the module serves: the driver entry object. The installation data
// (packaging/TorvenLocation.inf) names the same identifier.
#pragma once

#include <platform/Com.h>

namespace torven {

// {8C2F6B1E-4D3A-4E7B-9A15-2B7C9E0D4F61}
inline constexpr CLSID CLSID_TorvenLocationDriver = {
    0x8c2f6b1e, 0x4d3a, 0x4e7b, {0x9a, 0x15, 0x2b, 0x7c, 0x9e, 0x0d, 0x4f, 0x61}};

}  // namespace torven
