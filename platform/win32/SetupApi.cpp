// The setup API over the host's table of device interfaces. A device information set
// is a copy of the matching table entries taken when the set is made, so a caller
// walking a set never sees the table change under it. Handles are numbers looked up
// in a registry, never addresses, so a stale or foreign handle is refused rather
// than followed.
#include <platform/SetupApi.h>
#include <standin/DeviceInterfaces.h>

#include "FaultCounter.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

static_assert(sizeof(void*) != 8 || sizeof(SP_DEVICE_INTERFACE_DATA) == 32,
              "callers pass the 64-bit Windows size");
static_assert(sizeof(void*) != 8 || sizeof(SP_DEVINFO_DATA) == 32,
              "callers pass the 64-bit Windows size");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8,
              "callers pass the 64-bit Windows size");

TORVEN_PLATFORM_API const GUID GUID_NDIS_LAN_CLASS = {
    0xad498944, 0x762f, 0x11d0, {0x8d, 0xcb, 0x00, 0xc0, 0x4f, 0xc3, 0x35, 0x8c}};
TORVEN_PLATFORM_API const GUID GUID_DEVINTERFACE_COMPORT = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
TORVEN_PLATFORM_API const DEVPROPKEY DEVPKEY_Device_FriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

namespace {

constexpr DWORD knownClassDevsFlags =
    DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;

constexpr size_t devicePathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
// The fixed part and an empty path's terminator, as the platform asks at least.
constexpr size_t minimumDetailSize = devicePathOffset + sizeof(WCHAR);

struct Member {
    standin::DeviceInterface interface;
    DWORD devInst;
};

struct DeviceSet {
    ULONG_PTR serial;
    std::vector<Member> members;
};

// The Reserved fields of the caller's structures name a member as the set's serial in
// the upper half and the member's position plus one in the lower half, so a
// structure filled from another set, or never filled, names nothing.
constexpr unsigned tokenHalf = sizeof(ULONG_PTR) * 4;
constexpr ULONG_PTR tokenLowMask = (ULONG_PTR{1} << tokenHalf) - 1;

ULONG_PTR memberToken(const DeviceSet& set, size_t index) {
    return ((set.serial & tokenLowMask) << tokenHalf) | static_cast<ULONG_PTR>(index + 1);
}

const Member* memberOf(const DeviceSet& set, ULONG_PTR token) {
    if ((token >> tokenHalf) != (set.serial & tokenLowMask)) {
        return nullptr;
    }
    const ULONG_PTR position = token & tokenLowMask;
    if (position == 0 || position > set.members.size()) {
        return nullptr;
    }
    return &set.members[position - 1];
}

struct Table {
    std::mutex lock;
    std::vector<standin::DeviceInterface> entries;
};

struct Registry {
    std::mutex lock;
    ULONG_PTR lastSerial = 0;
    std::map<ULONG_PTR, std::shared_ptr<const DeviceSet>> sets;
};

// Never destroyed, so a call from another library's static destructor still finds
// them.
Table& table() {
    static Table* const instance = new Table;
    return *instance;
}

Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

// The error the armed failure sets; the countdown is the fault table's.
std::atomic<DWORD> setupApiFaultError{0};

bool injectedFailure() {
    if (!standin::internal::strikes(standin::Fault::setupApiCall)) {
        return false;
    }
    SetLastError(setupApiFaultError.load(std::memory_order_relaxed));
    return true;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

HDEVINFO handleOf(ULONG_PTR serial) { return reinterpret_cast<HDEVINFO>(serial); }

// The set stays alive while the caller uses it, even if another thread destroys the
// handle meanwhile.
std::shared_ptr<const DeviceSet> lookUp(HDEVINFO handle) {
    Registry& sets = registry();
    std::lock_guard<std::mutex> hold(sets.lock);
    const auto found = sets.sets.find(reinterpret_cast<ULONG_PTR>(handle));
    return found == sets.sets.end() ? nullptr : found->second;
}

std::vector<Member> selectMembers(const GUID* classGuid, DWORD flags) {
    std::vector<Member> members;
    if ((flags & DIGCF_DEVICEINTERFACE) == 0 || (flags & DIGCF_DEFAULT) != 0) {
        return members;
    }
    Table& interfaces = table();
    std::lock_guard<std::mutex> hold(interfaces.lock);
    for (size_t i = 0; i < interfaces.entries.size(); ++i) {
        const standin::DeviceInterface& entry = interfaces.entries[i];
        const bool classMatches =
            (flags & DIGCF_ALLCLASSES) != 0 || entry.interfaceClass == *classGuid;
        if (classMatches && (entry.present || (flags & DIGCF_PRESENT) == 0)) {
            members.push_back(Member{entry, static_cast<DWORD>(i)});
        }
    }
    return members;
}

// The member a caller's SP_DEVINFO_DATA names, or null (with the last error set).
const Member* deviceOf(const DeviceSet& set, const SP_DEVINFO_DATA* device) {
    if (device->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    const Member* member = memberOf(set, device->Reserved);
    if (member == nullptr || member->devInst != device->DevInst) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return member;
}

void describeDevice(const DeviceSet& set, const Member& member, SP_DEVINFO_DATA* device) {
    device->ClassGuid = GUID{};
    device->DevInst = member.devInst;
    device->Reserved = memberToken(set, static_cast<size_t>(&member - set.members.data()));
}

}  // namespace

namespace standin {

void setDeviceInterfaces(std::vector<DeviceInterface> interfaces) {
    Table& current = table();
    std::lock_guard<std::mutex> hold(current.lock);
    current.entries = std::move(interfaces);
}

void addDeviceInterface(DeviceInterface entry) {
    Table& current = table();
    std::lock_guard<std::mutex> hold(current.lock);
    current.entries.push_back(std::move(entry));
}

void clearDeviceInterfaces() {
    Table& current = table();
    std::lock_guard<std::mutex> hold(current.lock);
    current.entries.clear();
}

void failSetupApiCall(unsigned nth, DWORD error) {
    setupApiFaultError.store(error, std::memory_order_relaxed);
    internal::countdown(Fault::setupApiCall).arm(nth);
}

}  // namespace standin

TORVEN_PLATFORM_API HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid,
                                                         PCWSTR Enumerator, HWND hwndParent,
                                                         DWORD Flags) {
    static_cast<void>(hwndParent);
    if (injectedFailure()) {
        return INVALID_HANDLE_VALUE;
    }
    if ((Flags & ~knownClassDevsFlags) != 0) {
        fail(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    if (ClassGuid == nullptr && (Flags & DIGCF_ALLCLASSES) == 0) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (Enumerator != nullptr) {
        fail(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    try {
        auto set = std::make_shared<DeviceSet>();
        set->members = selectMembers(ClassGuid, Flags);
        Registry& sets = registry();
        std::lock_guard<std::mutex> hold(sets.lock);
        const ULONG_PTR serial = ++sets.lastSerial;
        set->serial = serial;
        sets.sets.emplace(serial, std::move(set));
        return handleOf(serial);
    } catch (const std::bad_alloc&) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

TORVEN_PLATFORM_API BOOL WINAPI SetupDiEnumDeviceInterfaces(
    HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, const GUID* InterfaceClassGuid,
    DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    if (injectedFailure()) {
        return FALSE;
    }
    const std::shared_ptr<const DeviceSet> set = lookUp(DeviceInfoSet);
    if (set == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (InterfaceClassGuid == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (DeviceInterfaceData == nullptr ||
        DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    const Member* onlyDevice = nullptr;
    if (DeviceInfoData != nullptr) {
        onlyDevice = deviceOf(*set, DeviceInfoData);
        if (onlyDevice == nullptr) {
            return FALSE;
        }
    }
    DWORD remaining = MemberIndex;
    for (size_t i = 0; i < set->members.size(); ++i) {
        const Member& member = set->members[i];
        if (member.interface.interfaceClass != *InterfaceClassGuid ||
            (onlyDevice != nullptr && onlyDevice != &member)) {
            continue;
        }
        if (remaining-- == 0) {
            DeviceInterfaceData->InterfaceClassGuid = member.interface.interfaceClass;
            DeviceInterfaceData->Flags = member.interface.present ? SPINT_ACTIVE : SPINT_REMOVED;
            DeviceInterfaceData->Reserved = memberToken(*set, i);
            return TRUE;
        }
    }
    return fail(ERROR_NO_MORE_ITEMS);
}

TORVEN_PLATFORM_API BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
    if (injectedFailure()) {
        return FALSE;
    }
    const std::shared_ptr<const DeviceSet> set = lookUp(DeviceInfoSet);
    if (set == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (DeviceInterfaceData == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    const Member* member = memberOf(*set, DeviceInterfaceData->Reserved);
    if (member == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    auto* detailBytes = reinterpret_cast<BYTE*>(DeviceInterfaceDetailData);
    if (detailBytes == nullptr) {
        if (DeviceInterfaceDetailDataSize != 0) {
            return fail(ERROR_INVALID_USER_BUFFER);
        }
    } else {
        // The caller's buffer need not be aligned for the structure.
        DWORD declaredSize = 0;
        memcpy(&declaredSize, detailBytes, sizeof declaredSize);
        if (DeviceInterfaceDetailDataSize < minimumDetailSize ||
            declaredSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            return fail(ERROR_INVALID_USER_BUFFER);
        }
    }
    if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }

    const std::wstring& path = member->interface.path;
    const size_t pathBytes = (path.size() + 1) * sizeof(WCHAR);
    if (pathBytes > std::numeric_limits<DWORD>::max() - devicePathOffset) {
        return fail(ERROR_INVALID_DATA);
    }
    const auto required = static_cast<DWORD>(devicePathOffset + pathBytes);
    if (RequiredSize != nullptr) {
        *RequiredSize = required;
    }
    if (DeviceInterfaceDetailDataSize < required) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    memcpy(detailBytes + devicePathOffset, path.c_str(), pathBytes);
    if (DeviceInfoData != nullptr) {
        describeDevice(*set, *member, DeviceInfoData);
    }
    return TRUE;
}

TORVEN_PLATFORM_API BOOL WINAPI SetupDiGetDevicePropertyW(
    HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, const DEVPROPKEY* PropertyKey,
    DEVPROPTYPE* PropertyType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
    PDWORD RequiredSize, DWORD Flags) {
    if (injectedFailure()) {
        return FALSE;
    }
    const std::shared_ptr<const DeviceSet> set = lookUp(DeviceInfoSet);
    if (set == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (Flags != 0) {
        return fail(ERROR_INVALID_FLAGS);
    }
    if (DeviceInfoData == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const Member* member = deviceOf(*set, DeviceInfoData);
    if (member == nullptr) {
        return FALSE;
    }
    if (PropertyKey == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (PropertyType == nullptr || (PropertyBuffer == nullptr && PropertyBufferSize != 0)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    const std::wstring& name = member->interface.friendlyName;
    if (PropertyKey->fmtid != DEVPKEY_Device_FriendlyName.fmtid ||
        PropertyKey->pid != DEVPKEY_Device_FriendlyName.pid || name.empty()) {
        return fail(ERROR_NOT_FOUND);
    }
    const size_t nameBytes = (name.size() + 1) * sizeof(WCHAR);
    if (nameBytes > std::numeric_limits<DWORD>::max()) {
        return fail(ERROR_INVALID_DATA);
    }
    *PropertyType = DEVPROP_TYPE_STRING;
    if (RequiredSize != nullptr) {
        *RequiredSize = static_cast<DWORD>(nameBytes);
    }
    if (PropertyBufferSize < nameBytes) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    memcpy(PropertyBuffer, name.c_str(), nameBytes);
    return TRUE;
}

TORVEN_PLATFORM_API BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    if (injectedFailure()) {
        return FALSE;
    }
    // Freed after the registry's lock is given back.
    std::shared_ptr<const DeviceSet> released;
    {
        Registry& sets = registry();
        std::lock_guard<std::mutex> hold(sets.lock);
        const auto found = sets.sets.find(reinterpret_cast<ULONG_PTR>(DeviceInfoSet));
        if (found == sets.sets.end()) {
            return fail(ERROR_INVALID_HANDLE);
        }
        released = std::move(found->second);
        sets.sets.erase(found);
    }
    return TRUE;
}
