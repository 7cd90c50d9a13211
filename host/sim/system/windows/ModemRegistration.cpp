#include "system/windows/ModemRegistration.h"

#include "run/Failure.h"
#include "run/Text.h"

#include <platform/SetupApi.h>

#include <devpropdef.h>

#include <cstdio>
#include <cwctype>

// mingw-w64's headers declare neither; its import libraries hold both.
extern "C" const DEVPROPKEY DEVPKEY_Device_FriendlyName;
extern "C" BOOL WINAPI SetupDiSetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                 const DEVPROPKEY* key, DEVPROPTYPE type,
                                                 const BYTE* buffer, DWORD size, DWORD flags);

namespace sim::windows {
namespace {

// The device setup classes of a serial port and of a network adapter.
constexpr GUID portsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID netClass = {
    0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string failed(const char* step) {
    char text[160];
    std::snprintf(text, sizeof text, "cannot register the modem with the setup API: %s failed (%lu)",
                  step, static_cast<unsigned long>(GetLastError()));
    return text;
}

class InfoSet {
public:
    InfoSet() : set(SetupDiCreateDeviceInfoList(nullptr, nullptr)) {
        if (set == INVALID_HANDLE_VALUE) {
            throw Failure(failed("SetupDiCreateDeviceInfoList"));
        }
    }
    ~InfoSet() { SetupDiDestroyDeviceInfoList(set); }
    InfoSet(const InfoSet&) = delete;
    InfoSet& operator=(const InfoSet&) = delete;
    HDEVINFO get() const { return set; }

private:
    const HDEVINFO set;
};

// "\\?\usb#vid_1234&pid_5678&mi_02#7&2b3c4d5e&0&0002#{class}[\reference]": the
// device instance is the part between the prefix and the class, '#' read as '\'.
struct InterfaceName {
    std::wstring instance;
    std::wstring reference;  // empty when the path has none
};

InterfaceName splitPath(const std::wstring& path) {
    InterfaceName name;
    const std::size_t classAt = path.find(L"#{");
    name.instance = path.substr(4, classAt - 4);
    for (wchar_t& c : name.instance) {
        c = c == L'#' ? L'\\' : c;
    }
    const std::size_t referenceAt = path.find(L"}\\", classAt);
    if (referenceAt != std::wstring::npos) {
        name.reference = path.substr(referenceAt + 2);
    }
    return name;
}

std::wstring lowered(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return text;
}

// An interface is enabled, and listed with DIGCF_PRESENT, while the Control key of
// each of its reference keys under the class's DeviceClasses key holds Linked = 1;
// with 0 it stands for a device that is not there. The interface keys are named
// "##?#" and the device instance with '#' for '\'.
void setLinked(const GUID& interfaceClass, const std::wstring& instance, DWORD linked) {
    const std::wstring classKey =
        L"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" + widened(guidText(interfaceClass));
    std::wstring wanted = L"##?#" + lowered(instance) + L"#";
    for (wchar_t& c : wanted) {
        c = c == L'\\' ? L'#' : c;
    }
    HKEY classes = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, classKey.c_str(), 0, KEY_READ, &classes) != ERROR_SUCCESS) {
        return;
    }
    WCHAR name[512];
    for (DWORD index = 0;; ++index) {
        DWORD length = 512;
        if (RegEnumKeyExW(classes, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        if (lowered(name).rfind(wanted, 0) != 0) {
            continue;
        }
        HKEY link = nullptr;
        if (RegOpenKeyExW(classes, name, 0, KEY_READ, &link) != ERROR_SUCCESS) {
            continue;
        }
        WCHAR reference[512];
        for (DWORD at = 0;; ++at) {
            DWORD size = 512;
            if (RegEnumKeyExW(link, at, reference, &size, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                break;
            }
            if (reference[0] != L'#') {
                continue;
            }
            const std::wstring control = std::wstring(reference) + L"\\Control";
            HKEY key = nullptr;
            if (RegCreateKeyExW(link, control.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                nullptr) == ERROR_SUCCESS) {
                RegSetValueExW(key, L"Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&linked),
                               sizeof linked);
                RegCloseKey(key);
            }
        }
        RegCloseKey(link);
    }
    RegCloseKey(classes);
}

}  // namespace

ModemRegistration::ModemRegistration(const std::wstring& instanceId) {
    for (const standin::DeviceInterface& entry : modemInterfaces(instanceId)) {
        const InterfaceName name = splitPath(entry.path);
        const bool isPort = IsEqualGUID(entry.interfaceClass, GUID_DEVINTERFACE_COMPORT);
        InfoSet set;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiCreateDeviceInfoW(set.get(), name.instance.c_str(),
                                      isPort ? &portsClass : &netClass, nullptr, nullptr, 0,
                                      &device)) {
            if (GetLastError() != ERROR_DEVINST_ALREADY_EXISTS ||
                !SetupDiOpenDeviceInfoW(set.get(), name.instance.c_str(), nullptr, 0, &device)) {
                throw Failure(failed("SetupDiCreateDeviceInfoW"));
            }
        } else if (!SetupDiRegisterDeviceInfo(set.get(), &device, 0, nullptr, nullptr, nullptr)) {
            throw Failure(failed("SetupDiRegisterDeviceInfo"));
        }
        if (!entry.friendlyName.empty() &&
            !SetupDiSetDevicePropertyW(
                set.get(), &device, &DEVPKEY_Device_FriendlyName, DEVPROP_TYPE_STRING,
                reinterpret_cast<const BYTE*>(entry.friendlyName.c_str()),
                static_cast<DWORD>((entry.friendlyName.size() + 1) * sizeof(WCHAR)), 0)) {
            throw Failure(failed("SetupDiSetDevicePropertyW"));
        }
        SP_DEVICE_INTERFACE_DATA made{};
        made.cbSize = sizeof made;
        if (!SetupDiCreateDeviceInterfaceW(set.get(), &device, &entry.interfaceClass,
                                           name.reference.empty() ? nullptr : name.reference.c_str(),
                                           0, &made)) {
            throw Failure(failed("SetupDiCreateDeviceInterfaceW"));
        }
        interfaces.push_back({entry.interfaceClass, name.instance});
        setLinked(entry.interfaceClass, name.instance, entry.present ? 1 : 0);
    }
}

// As a modem unplugged: its devices, and so their property stores, stay.
ModemRegistration::~ModemRegistration() {
    for (const Registered& each : interfaces) {
        setLinked(each.interfaceClass, each.instance, 0);
    }
}

}  // namespace sim::windows
