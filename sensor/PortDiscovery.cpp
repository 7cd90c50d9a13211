#include "sensor/PortDiscovery.h"

#include "driver/Tracing.h"

#include <platform/Kernel.h>
#include <platform/SetupApi.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <iterator>
#include <new>

namespace torven {
namespace {

// The detail structure with room for its path behind it.
union DetailBuffer {
    SP_DEVICE_INTERFACE_DETAIL_DATA_W detail;
    BYTE bytes[4104];
};
static_assert(sizeof(DetailBuffer) == 4104, "the detail buffer is 4104 bytes");

// Characters of path the buffer holds, its terminator included: 2050 where WCHAR is 2
// bytes, 1025 where it is 4.
constexpr std::size_t detailPathCapacity =
    (sizeof(DetailBuffer) - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) /
    sizeof(WCHAR);

// The friendly name's buffer is 520 bytes on every platform, however many characters
// that makes.
constexpr std::size_t friendlyNameBytes = 520;

// Destroys the set when the lookup leaves, whichever way it leaves.
class DeviceInfoSet {
public:
    explicit DeviceInfoSet(HDEVINFO handle) noexcept : handle_(handle) {}
    ~DeviceInfoSet() {
        if (valid()) {
            SetupDiDestroyDeviceInfoList(handle_);
        }
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;

    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const noexcept { return handle_; }

private:
    HDEVINFO handle_;
};

// An interface whose device and instance parts contain the ones looked for.
struct Match {
    HDEVINFO set;
    SP_DEVINFO_DATA* device;  // the device behind the interface, as the detail call filled it
    std::wstring_view path;   // lower-cased; lives in the detail buffer until the next interface
    std::wstring_view referenceString;
};

enum class Walk { NoSet, Finished, OutOfMemory };

// The part views into the path, which wcsstr cannot take unterminated.
bool contains(std::wstring_view part, const std::wstring& wanted) {
    const std::wstring terminated(part);
    return wcsstr(terminated.c_str(), wanted.c_str()) != nullptr;
}

// Calls onMatch for each matching interface of the class, in the order enumerated,
// until a setup API call fails (normally the enumeration running out).
template <typename OnMatch>
Walk forEachMatch(const GUID& interfaceClass, DWORD flags, const std::wstring& devicePart,
                  const std::wstring& instancePart, OnMatch onMatch) noexcept {
    const DeviceInfoSet set(SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, flags));
    if (!set.valid()) {
        return Walk::NoSet;
    }
    try {
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA interfaceData{};
            interfaceData.cbSize = sizeof interfaceData;
            if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &interfaceClass, index,
                                             &interfaceData)) {
                break;
            }
            DetailBuffer buffer{};
            buffer.detail.cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            SP_DEVINFO_DATA device{};
            device.cbSize = sizeof device;
            if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &interfaceData, &buffer.detail,
                                                  sizeof buffer, nullptr, &device)) {
                break;
            }
            WCHAR* const path = buffer.detail.DevicePath;
            // The platform terminates the path; should it not, the interface is passed
            // over rather than read beyond the buffer (where _wcslwr_s would abort on
            // Windows).
            WCHAR* const pathEnd = std::find(path, path + detailPathCapacity, L'\0');
            if (pathEnd == path + detailPathCapacity ||
                _wcslwr_s(path, detailPathCapacity) != 0) {
                continue;
            }
            const std::wstring_view lowered(path, static_cast<std::size_t>(pathEnd - path));
            const std::wstring_view prefix = tokenAt(lowered, L'#', 0);
            const std::wstring_view deviceOfPath = tokenAt(lowered, L'#', 1);
            const std::wstring_view instanceOfPath = tokenAt(lowered, L'#', 2);
            const std::wstring_view classAndReference = tokenAt(lowered, L'#', 3);
            if (prefix.empty() || deviceOfPath.empty() || instanceOfPath.empty() ||
                classAndReference.empty()) {
                continue;
            }
            if (contains(deviceOfPath, devicePart) && contains(instanceOfPath, instancePart)) {
                onMatch(Match{set.get(), &device, lowered, tokenAt(classAndReference, L'\\', 1)});
            }
        }
    } catch (const std::bad_alloc&) {
        return Walk::OutOfMemory;
    }
    return Walk::Finished;
}

// Empty when the device has no such name or the name does not fit the buffer.
std::wstring friendlyNameOf(HDEVINFO set, SP_DEVINFO_DATA* device) {
    WCHAR name[friendlyNameBytes / sizeof(WCHAR)] = {};
    static_assert(sizeof name == friendlyNameBytes, "the whole buffer is offered");
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, device, &DEVPKEY_Device_FriendlyName, &type,
                                   reinterpret_cast<PBYTE>(name), sizeof name, nullptr, 0)) {
        return std::wstring();
    }
    // A name that fills the buffer without a terminator is cut short: not taken.
    const std::wstring_view text(name, std::size(name));
    const std::size_t length = text.find(L'\0');
    if (length == std::wstring_view::npos) {
        return std::wstring();
    }
    return std::wstring(text.substr(0, length));
}

}  // namespace

std::wstring_view tokenAt(std::wstring_view text, wchar_t separator,
                          std::size_t index) noexcept {
    std::size_t start = text.find_first_not_of(separator);
    while (start != std::wstring_view::npos) {
        const std::size_t end = text.find(separator, start);
        if (index == 0) {
            return text.substr(start, end == std::wstring_view::npos ? end : end - start);
        }
        --index;
        start = text.find_first_not_of(separator, end);
    }
    return std::wstring_view();
}

std::wstring_view shortenedPart(std::wstring_view part) noexcept {
    constexpr std::size_t functionSuffix = 5;
    return part.size() > functionSuffix ? part.substr(0, part.size() - functionSuffix) : part;
}

std::wstring findNetworkInterfacePath(const std::wstring& devicePart,
                                      const std::wstring& instancePart) noexcept {
    std::wstring result;
    if (devicePart.empty() || instancePart.empty()) {
        TRACE_ERROR(TraceUnit::Sensor, 58);
        return result;
    }
    // Without DIGCF_PRESENT: an adapter whose device is gone still counts.
    const Walk walk = forEachMatch(GUID_NDIS_LAN_CLASS, DIGCF_DEVICEINTERFACE, devicePart,
                                   instancePart, [&result](const Match& match) {
                                       if (!match.referenceString.empty()) {
                                           result.assign(match.path);
                                       }
                                   });
    if (walk == Walk::NoSet) {
        TRACE_ERROR(TraceUnit::Sensor, 59);
        return result;
    }
    if (walk == Walk::OutOfMemory) {
        result.clear();
    }
    TRACE_INFO(TraceUnit::Sensor, 60, result);
    return result;
}

std::wstring findPortFriendlyName(const std::wstring& devicePart,
                                  const std::wstring& instancePart) noexcept {
    std::wstring result;
    if (devicePart.empty() || instancePart.empty()) {
        TRACE_ERROR(TraceUnit::Sensor, 63);
        return result;
    }
    const Walk walk = forEachMatch(GUID_DEVINTERFACE_COMPORT,
                                   DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, devicePart,
                                   instancePart, [&result](const Match& match) {
                                       result = friendlyNameOf(match.set, match.device);
                                   });
    if (walk == Walk::NoSet) {
        TRACE_ERROR(TraceUnit::Sensor, 64);
        return result;
    }
    if (walk == Walk::OutOfMemory) {
        result.clear();
    }
    TRACE_INFO(TraceUnit::Sensor, 65, result);
    return result;
}

std::wstring networkInterfacePathFor(std::wstring_view deviceInstanceId) noexcept {
    try {
        const std::wstring devicePart(shortenedPart(tokenAt(deviceInstanceId, L'\\', 1)));
        const std::wstring instancePart(shortenedPart(tokenAt(deviceInstanceId, L'\\', 2)));
        return findNetworkInterfacePath(devicePart, instancePart);
    } catch (const std::bad_alloc&) {
        return std::wstring();
    }
}

std::wstring portFriendlyNameFor(std::wstring& deviceInstanceId) noexcept {
    try {
        _wcslwr_s(&deviceInstanceId[0], deviceInstanceId.size() + 1);
        const std::wstring devicePart(tokenAt(deviceInstanceId, L'\\', 1));
        const std::wstring instancePart(tokenAt(deviceInstanceId, L'\\', 2));
        return findPortFriendlyName(devicePart, instancePart);
    } catch (const std::bad_alloc&) {
        return std::wstring();
    }
}

}  // namespace torven
