#include "run/Modem.h"

#include <platform/SetupApi.h>

#include <algorithm>
#include <cstddef>
#include <cwctype>

namespace sim {
namespace {

// The driver matches a sibling function by the device and instance parts without
// their last five characters: "mi_02" of the function, "&0002" of the instance.
constexpr std::size_t functionSuffix = 5;

std::wstring lowered(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return text;
}

}  // namespace

const std::size_t interfacePathCapacity =
    (4104 - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR) - 1;

std::size_t longestInterfacePath(const std::wstring& instanceId) {
    std::size_t longest = 0;
    for (const standin::DeviceInterface& each : modemInterfaces(instanceId)) {
        longest = std::max(longest, each.path.size());
    }
    return longest;
}

std::vector<standin::DeviceInterface> modemInterfaces(const std::wstring& instanceId) {
    const std::wstring id = lowered(instanceId);
    const std::size_t first = id.find(L'\\');
    const std::size_t second = first == std::wstring::npos ? first : id.find(L'\\', first + 1);
    if (second == std::wstring::npos) {
        return {};
    }
    const std::wstring enumerator = id.substr(0, first);
    const std::wstring device = id.substr(first + 1, second - first - 1);
    const std::wstring instance = id.substr(second + 1);
    if (device.size() <= functionSuffix || instance.size() <= functionSuffix) {
        return {};
    }
    const std::wstring adapterDevice = device.substr(0, device.size() - functionSuffix) + L"mi_00";
    const std::wstring adapterInstance =
        instance.substr(0, instance.size() - functionSuffix) + L"&0000";
    const std::wstring prefix = L"\\\\?\\" + enumerator + L"#";
    return {
        {GUID_NDIS_LAN_CLASS,
         prefix + adapterDevice + L"#" + adapterInstance +
             L"#{ad498944-762f-11d0-8dcb-00c04fc3358c}\\{6e1f3a52-8c0d-4b7e-a291-5d3c7b9e0f48}",
         true, adapterFriendlyName},
        {GUID_DEVINTERFACE_COMPORT,
         prefix + device + L"#" + instance + L"#{86e0d1e0-8089-11d0-9ce4-08003e301f73}", true,
         portFriendlyName},
    };
}

}  // namespace sim
