#include <platform/SetupApi.h>
#include <standin/DeviceInterfaces.h>
#include <standin/Faults.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using standin::DeviceInterface;

constexpr DWORD noError = 0xDEAD;        // last error left in place when a call succeeds
constexpr DWORD untouched = 0xA5A5A5A5;  // an output the call must not have written
constexpr DWORD injected = 0x2A;

constexpr size_t pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

// An interface class no table entry has.
constexpr GUID otherClass = {
    0x3f0c9b52, 0x71d4, 0x4e8a, {0x9b, 0x16, 0x2c, 0x5e, 0x7a, 0x90, 0x41, 0xd3}};

const GUID& lan = GUID_NDIS_LAN_CLASS;
const GUID& port = GUID_DEVINTERFACE_COMPORT;

// Network adapters at 0, 2 and 4, serial ports at 1 and 3; the devices at 2 and 3
// have gone.
std::vector<DeviceInterface> sampleTable() {
    return {
        {lan,
         L"\\\\?\\usb#vid_1234&pid_5678&mi_00#6&1a2b3c&0&0000#{ad498944-762f-11d0-8dcb-"
         L"00c04fc3358c}\\{5b1e0c7a-3d2f-4c61-9a8e-0f4b6d2c9e17}",
         true, L"Mobile Broadband Adapter"},
        {port,
         L"\\\\?\\usb#vid_1234&pid_5678&mi_02#6&1a2b3c&0&0002#{86e0d1e0-8089-11d0-9ce4-"
         L"08003e301f73}",
         true, L"NMEA Port (COM7)"},
        {lan,
         L"\\\\?\\usb#vid_1234&pid_5678&mi_00#6&99aa00&0&0000#{ad498944-762f-11d0-8dcb-"
         L"00c04fc3358c}\\{0e6d4f1a-2b3c-4d5e-8f90-a1b2c3d4e5f6}",
         false, L"Mobile Broadband Adapter #2"},
        {port,
         L"\\\\?\\usb#vid_1234&pid_5678&mi_02#6&99aa00&0&0002#{86e0d1e0-8089-11d0-9ce4-"
         L"08003e301f73}",
         false, L"NMEA Port (COM3)"},
        {lan,
         L"\\\\?\\pci#ven_8086&dev_15b8#3&11583659&0&fe#{ad498944-762f-11d0-8dcb-00c04fc3358c}",
         true, L""},
    };
}

// Each test starts from and leaves an empty table with nothing armed.
class SetupApiTable : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

private:
    static void reset() {
        standin::clearFaults();
        standin::clearDeviceInterfaces();
    }
};

class SetupApiSets : public SetupApiTable {};
class SetupApiEnumeration : public SetupApiTable {};
class SetupApiDetail : public SetupApiTable {};
class SetupApiProperty : public SetupApiTable {};
class SetupApiHandles : public SetupApiTable {};
class SetupApiFaults : public SetupApiTable {};
class SetupApiConcurrency : public SetupApiTable {};

// A device information set destroyed at the end of the scope.
class DeviceSet {
public:
    DeviceSet(const GUID* interfaceClass, DWORD flags)
        : handle_(SetupDiGetClassDevsW(interfaceClass, nullptr, nullptr, flags)) {}
    ~DeviceSet() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(SetupDiDestroyDeviceInfoList(handle_));
        }
    }
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;

    HDEVINFO get() const { return handle_; }

private:
    HDEVINFO handle_;
};

SP_DEVICE_INTERFACE_DATA blankInterface() {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    data.Flags = untouched;
    return data;
}

SP_DEVINFO_DATA blankDevice() {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    data.DevInst = untouched;
    return data;
}

// A detail buffer of exactly `size` bytes, so that AddressSanitizer reports any write
// past what the caller said it had, with cbSize set when it fits.
std::vector<BYTE> detailBuffer(size_t size,
                               DWORD cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
    std::vector<BYTE> buffer(size, 0xCC);
    if (size >= sizeof cbSize) {
        memcpy(buffer.data(), &cbSize, sizeof cbSize);
    }
    return buffer;
}

PSP_DEVICE_INTERFACE_DETAIL_DATA_W asDetail(std::vector<BYTE>& buffer) {
    return buffer.empty() ? nullptr
                          : reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
}

// The NUL-terminated text at `offset`; a missing terminator fails the test.
std::wstring textAt(const std::vector<BYTE>& buffer, size_t offset) {
    std::wstring text((buffer.size() - offset) / sizeof(WCHAR), L'\0');
    memcpy(&text[0], buffer.data() + offset, text.size() * sizeof(WCHAR));
    const size_t end = text.find(L'\0');
    EXPECT_NE(end, std::wstring::npos) << "no terminator";
    return text.substr(0, end);
}

DWORD detailSizeFor(const std::wstring& path) {
    return static_cast<DWORD>(pathOffset + (path.size() + 1) * sizeof(WCHAR));
}

struct Listed {
    size_t entry;  // position in sampleTable(), found by path
    DWORD flags;
    DWORD devInst;

    bool operator==(const Listed& other) const {
        return entry == other.entry && flags == other.flags && devInst == other.devInst;
    }
};

std::ostream& operator<<(std::ostream& out, const Listed& listed) {
    return out << "{entry " << listed.entry << ", flags " << listed.flags << ", DevInst "
               << listed.devInst << "}";
}

size_t entryWithPath(const std::vector<DeviceInterface>& table, const std::wstring& path) {
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].path == path) {
            return i;
        }
    }
    ADD_FAILURE() << "a path not in the table";
    return table.size();
}

// Walks the set as the driver does: member 0, 1, ... until enumeration runs out, each
// path read with the size query first. The walk must end with ERROR_NO_MORE_ITEMS.
std::vector<Listed> listInterfaces(HDEVINFO set, const GUID& interfaceClass,
                                   const std::vector<DeviceInterface>& table) {
    std::vector<Listed> listed;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data = blankInterface();
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &data)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            return listed;
        }
        EXPECT_EQ(data.InterfaceClassGuid, interfaceClass);
        DWORD required = 0;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> buffer = detailBuffer(required);
        SP_DEVINFO_DATA device = blankDevice();
        device.ClassGuid = otherClass;
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, asDetail(buffer), required,
                                                     nullptr, &device));
        EXPECT_EQ(device.ClassGuid, GUID{}) << "the stand-in's devices have no setup class";
        listed.push_back({entryWithPath(table, textAt(buffer, pathOffset)), data.Flags,
                          device.DevInst});
    }
}

TEST_F(SetupApiSets, ASetHoldsTheInterfacesItsFlagsSelectInTableOrder) {
    const std::vector<DeviceInterface> table = sampleTable();
    standin::setDeviceInterfaces(table);
    const struct {
        const char* legend;
        const GUID* setClass;
        DWORD flags;
        const GUID& enumerated;
        std::vector<Listed> expected;
    } cases[] = {
        {"every network adapter, absent ones too", &lan, DIGCF_DEVICEINTERFACE, lan,
         {{0, SPINT_ACTIVE, 0}, {2, SPINT_REMOVED, 2}, {4, SPINT_ACTIVE, 4}}},
        {"present network adapters", &lan, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT, lan,
         {{0, SPINT_ACTIVE, 0}, {4, SPINT_ACTIVE, 4}}},
        {"every serial port", &port, DIGCF_DEVICEINTERFACE, port,
         {{1, SPINT_ACTIVE, 1}, {3, SPINT_REMOVED, 3}}},
        {"present serial ports", &port, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT, port,
         {{1, SPINT_ACTIVE, 1}}},
        {"all classes, walked for one", nullptr, DIGCF_DEVICEINTERFACE | DIGCF_ALLCLASSES, lan,
         {{0, SPINT_ACTIVE, 0}, {2, SPINT_REMOVED, 2}, {4, SPINT_ACTIVE, 4}}},
        {"all classes ignore the class given", &port, DIGCF_DEVICEINTERFACE | DIGCF_ALLCLASSES,
         lan, {{0, SPINT_ACTIVE, 0}, {2, SPINT_REMOVED, 2}, {4, SPINT_ACTIVE, 4}}},
        {"present devices of all classes", nullptr,
         DIGCF_DEVICEINTERFACE | DIGCF_ALLCLASSES | DIGCF_PRESENT, port, {{1, SPINT_ACTIVE, 1}}},
        {"the current profile holds every device", &lan, DIGCF_DEVICEINTERFACE | DIGCF_PROFILE,
         lan, {{0, SPINT_ACTIVE, 0}, {2, SPINT_REMOVED, 2}, {4, SPINT_ACTIVE, 4}}},
        {"walked for another class than the set's", &lan, DIGCF_DEVICEINTERFACE, port, {}},
        {"a class no interface has", &otherClass, DIGCF_DEVICEINTERFACE, otherClass, {}},
        {"no interface is the default one", &lan, DIGCF_DEVICEINTERFACE | DIGCF_DEFAULT, lan, {}},
        {"by setup class, which no device has", &lan, 0, lan, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        DeviceSet set(c.setClass, c.flags);
        ASSERT_NE(set.get(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(listInterfaces(set.get(), c.enumerated, table), c.expected);
    }
}

TEST_F(SetupApiSets, RefusedRequestsGiveNoSet) {
    standin::setDeviceInterfaces(sampleTable());
    const struct {
        const char* legend;
        const GUID* setClass;
        PCWSTR enumerator;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"no class and not all classes", nullptr, nullptr, DIGCF_DEVICEINTERFACE,
         ERROR_INVALID_PARAMETER},
        {"the first unknown flag", &lan, nullptr, DIGCF_DEVICEINTERFACE | 0x20,
         ERROR_INVALID_FLAGS},
        {"the top flag bit", &lan, nullptr, DIGCF_DEVICEINTERFACE | 0x80000000u,
         ERROR_INVALID_FLAGS},
        {"an enumerator, which the stand-in cannot select by", &lan, L"USB",
         DIGCF_DEVICEINTERFACE, ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        SetLastError(noError);
        EXPECT_EQ(SetupDiGetClassDevsW(c.setClass, c.enumerator, nullptr, c.flags),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(SetupApiSets, ASetKeepsTheTableItWasMadeFrom) {
    const std::vector<DeviceInterface> before = sampleTable();
    std::vector<DeviceInterface> after = sampleTable();
    after[0].path = L"\\\\?\\root#net#0000#{ad498944-762f-11d0-8dcb-00c04fc3358c}\\{x}";
    after[0].friendlyName = L"Renamed";
    after[2].present = true;
    const struct {
        const char* legend;
        std::function<void()> change;
        DWORD presentAfter;  // present network adapters; 2 before the change
    } cases[] = {
        {"table replaced", [&] { standin::setDeviceInterfaces(after); }, 3},
        {"interface added", [&] { standin::addDeviceInterface(after[0]); }, 3},
        {"table cleared", [] { standin::clearDeviceInterfaces(); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        standin::setDeviceInterfaces(before);
        DeviceSet old(&lan, DIGCF_DEVICEINTERFACE);
        const std::vector<Listed> seen = listInterfaces(old.get(), lan, before);

        c.change();

        EXPECT_EQ(listInterfaces(old.get(), lan, before), seen);
        SP_DEVICE_INTERFACE_DATA data = blankInterface();
        ASSERT_TRUE(SetupDiEnumDeviceInterfaces(old.get(), nullptr, &lan, 0, &data));
        std::vector<BYTE> buffer = detailBuffer(4104);
        SP_DEVINFO_DATA device = blankDevice();
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(old.get(), &data, asDetail(buffer), 4104,
                                                     nullptr, &device));
        std::vector<BYTE> name(520);
        DEVPROPTYPE type = 0;
        ASSERT_TRUE(SetupDiGetDevicePropertyW(old.get(), &device, &DEVPKEY_Device_FriendlyName,
                                              &type, name.data(), 520, nullptr, 0));
        EXPECT_EQ(textAt(name, 0), before[0].friendlyName);

        DeviceSet fresh(&lan, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
        DWORD count = 0;
        for (SP_DEVICE_INTERFACE_DATA next = blankInterface();
             SetupDiEnumDeviceInterfaces(fresh.get(), nullptr, &lan, count, &next);) {
            ++count;
        }
        EXPECT_EQ(count, c.presentAfter) << "a new set sees the table as it is now";
    }
}

TEST_F(SetupApiEnumeration, RefusedCallsSayWhyAndWriteNothing) {
    standin::setDeviceInterfaces(sampleTable());
    DeviceSet set(&lan, DIGCF_DEVICEINTERFACE);
    const struct {
        const char* legend;
        DWORD cbSize;
        const GUID* interfaceClass;
        DWORD index;
        DWORD error;
    } cases[] = {
        {"cbSize 0", 0, &lan, 0, ERROR_INVALID_USER_BUFFER},
        {"cbSize of the 32-bit structure", 28, &lan, 0, ERROR_INVALID_USER_BUFFER},
        {"cbSize one too many", sizeof(SP_DEVICE_INTERFACE_DATA) + 1, &lan, 0,
         ERROR_INVALID_USER_BUFFER},
        {"no interface class", sizeof(SP_DEVICE_INTERFACE_DATA), nullptr, 0,
         ERROR_INVALID_PARAMETER},
        {"one past the last member", sizeof(SP_DEVICE_INTERFACE_DATA), &lan, 3,
         ERROR_NO_MORE_ITEMS},
        {"the largest index", sizeof(SP_DEVICE_INTERFACE_DATA), &lan, 0xFFFFFFFF,
         ERROR_NO_MORE_ITEMS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        SP_DEVICE_INTERFACE_DATA data = blankInterface();
        data.cbSize = c.cbSize;
        data.Reserved = untouched;
        SetLastError(noError);
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, c.interfaceClass, c.index,
                                                 &data));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(data.Flags, untouched);
        EXPECT_EQ(data.Reserved, untouched);
    }
    SetLastError(noError);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &lan, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER) << "no interface data at all";
}

TEST_F(SetupApiEnumeration, ADeviceGivenLimitsTheWalkToItsInterfaces) {
    standin::setDeviceInterfaces(sampleTable());
    DeviceSet set(&lan, DIGCF_DEVICEINTERFACE);
    DeviceSet otherSet(&lan, DIGCF_DEVICEINTERFACE);

    const auto deviceOfMember = [](HDEVINFO of, DWORD index) {
        SP_DEVICE_INTERFACE_DATA data = blankInterface();
        EXPECT_TRUE(SetupDiEnumDeviceInterfaces(of, nullptr, &lan, index, &data));
        std::vector<BYTE> buffer = detailBuffer(4104);
        SP_DEVINFO_DATA device = blankDevice();
        EXPECT_TRUE(
            SetupDiGetDeviceInterfaceDetailW(of, &data, asDetail(buffer), 4104, nullptr, &device));
        return device;
    };
    const SP_DEVINFO_DATA second = deviceOfMember(set.get(), 1);
    ASSERT_EQ(second.DevInst, 2u);

    SP_DEVICE_INTERFACE_DATA data = blankInterface();
    SP_DEVINFO_DATA device = second;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set.get(), &device, &lan, 0, &data));
    EXPECT_EQ(data.Flags, static_cast<DWORD>(SPINT_REMOVED)) << "the absent adapter's interface";
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.get(), &device, &lan, 1, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS) << "each device has one interface";

    SP_DEVINFO_DATA wrongSize = second;
    wrongSize.cbSize = 28;
    SP_DEVINFO_DATA neverFilled = blankDevice();
    SP_DEVINFO_DATA fromAnotherSet = deviceOfMember(otherSet.get(), 1);
    SP_DEVINFO_DATA editedDevInst = second;
    editedDevInst.DevInst = 4;
    const struct {
        const char* legend;
        SP_DEVINFO_DATA* device;
        DWORD error;
    } refused[] = {
        {"cbSize of the 32-bit structure", &wrongSize, ERROR_INVALID_USER_BUFFER},
        {"a device never filled in", &neverFilled, ERROR_INVALID_PARAMETER},
        {"a device of another set", &fromAnotherSet, ERROR_INVALID_PARAMETER},
        {"a DevInst that is not the device's", &editedDevInst, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.legend);
        SetLastError(noError);
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.get(), c.device, &lan, 0, &data));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(SetupApiDetail, BufferSizesAndTheStructureSize) {
    const std::vector<DeviceInterface> table = sampleTable();
    standin::setDeviceInterfaces(table);
    DeviceSet set(&lan, DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data = blankInterface();
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &lan, 0, &data));
    const std::wstring& path = table[0].path;
    const DWORD required = detailSizeFor(path);
    constexpr DWORD structSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);

    const struct {
        const char* legend;
        bool withBuffer;
        DWORD bufferSize;
        DWORD cbSize;
        bool succeeds;
        DWORD error;
        DWORD reported;  // what *RequiredSize must hold afterwards
    } cases[] = {
        {"size query: no buffer, size 0", false, 0, structSize, false, ERROR_INSUFFICIENT_BUFFER,
         required},
        {"no buffer but a size", false, required, structSize, false, ERROR_INVALID_USER_BUFFER,
         untouched},
        {"exactly the size needed", true, required, structSize, true, noError, required},
        {"more than needed", true, required + 64, structSize, true, noError, required},
        {"one byte short", true, required - 1, structSize, false, ERROR_INSUFFICIENT_BUFFER,
         required},
        {"no room for the terminator", true, required - DWORD{sizeof(WCHAR)}, structSize, false,
         ERROR_INSUFFICIENT_BUFFER, required},
        {"the structure alone", true, structSize, structSize, false, ERROR_INSUFFICIENT_BUFFER,
         required},
        {"less than the structure", true, structSize - 1, structSize, false,
         ERROR_INVALID_USER_BUFFER, untouched},
        {"cbSize 0", true, required, 0, false, ERROR_INVALID_USER_BUFFER, untouched},
        {"cbSize one short", true, required, structSize - 1, false, ERROR_INVALID_USER_BUFFER,
         untouched},
        {"cbSize of the whole buffer", true, required, required, false,
         ERROR_INVALID_USER_BUFFER, untouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::vector<BYTE> buffer = detailBuffer(c.withBuffer ? c.bufferSize : 0, c.cbSize);
        DWORD reported = untouched;
        SetLastError(noError);
        EXPECT_EQ(SetupDiGetDeviceInterfaceDetailW(set.get(), &data, asDetail(buffer),
                                                   c.bufferSize, &reported, nullptr),
                  c.succeeds ? TRUE : FALSE);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(reported, c.reported);
        if (c.succeeds) {
            EXPECT_EQ(textAt(buffer, pathOffset), path);
        }
        if (c.withBuffer && !c.succeeds && c.bufferSize > pathOffset) {
            EXPECT_EQ(buffer[pathOffset], 0xCC) << "a refused call writes no path";
        }
    }
}

TEST_F(SetupApiDetail, TheDriversBufferOf4104BytesHolds1024Characters) {
    const struct {
        const char* legend;
        size_t pathLength;
        bool fits;
    } cases[] = {
        {"1024 characters and the terminator fill it", 1024, true},
        {"1025 characters do not fit", 1025, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::wstring path(c.pathLength, L'p');
        standin::setDeviceInterfaces({{lan, path, true, L""}});
        DeviceSet set(&lan, DIGCF_DEVICEINTERFACE);
        SP_DEVICE_INTERFACE_DATA data = blankInterface();
        ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &lan, 0, &data));
        std::vector<BYTE> buffer = detailBuffer(4104);
        SP_DEVINFO_DATA device = blankDevice();
        EXPECT_EQ(SetupDiGetDeviceInterfaceDetailW(set.get(), &data, asDetail(buffer), 4104,
                                                   nullptr, &device),
                  c.fits ? TRUE : FALSE);
        if (c.fits) {
            EXPECT_EQ(textAt(buffer, pathOffset), path);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(device.DevInst, untouched) << "the device is described only on success";
        }
    }
}

TEST_F(SetupApiDetail, TheInterfaceAndDeviceStructuresAreChecked) {
    standin::setDeviceInterfaces(sampleTable());
    DeviceSet set(&lan, DIGCF_DEVICEINTERFACE);
    DeviceSet otherSet(&lan, DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA good = blankInterface();
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &lan, 0, &good));
    SP_DEVICE_INTERFACE_DATA fromAnotherSet = blankInterface();
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(otherSet.get(), nullptr, &lan, 0, &fromAnotherSet));
    SP_DEVICE_INTERFACE_DATA wrongSize = good;
    wrongSize.cbSize = 28;
    SP_DEVICE_INTERFACE_DATA neverFilled = blankInterface();

    const struct {
        const char* legend;
        SP_DEVICE_INTERFACE_DATA* interfaceData;
        DWORD deviceCbSize;
        DWORD error;
    } cases[] = {
        {"no interface data", nullptr, sizeof(SP_DEVINFO_DATA), ERROR_INVALID_PARAMETER},
        {"interface data of the 32-bit size", &wrongSize, sizeof(SP_DEVINFO_DATA),
         ERROR_INVALID_USER_BUFFER},
        {"interface data never filled in", &neverFilled, sizeof(SP_DEVINFO_DATA),
         ERROR_INVALID_PARAMETER},
        {"interface data of another set", &fromAnotherSet, sizeof(SP_DEVINFO_DATA),
         ERROR_INVALID_PARAMETER},
        {"device cbSize 0", &good, 0, ERROR_INVALID_USER_BUFFER},
        {"device cbSize of the 32-bit structure", &good, 28, ERROR_INVALID_USER_BUFFER},
        {"device cbSize one too many", &good, sizeof(SP_DEVINFO_DATA) + 1,
         ERROR_INVALID_USER_BUFFER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::vector<BYTE> buffer = detailBuffer(4104);
        SP_DEVINFO_DATA device = blankDevice();
        device.cbSize = c.deviceCbSize;
        SetLastError(noError);
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set.get(), c.interfaceData,
                                                      asDetail(buffer), 4104, nullptr, &device));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(device.DevInst, untouched);
    }
}

TEST_F(SetupApiProperty, TheFriendlyNameAndWhatIsRefused) {
    const std::vector<DeviceInterface> table = sampleTable();
    standin::setDeviceInterfaces(table);
    DeviceSet set(nullptr, DIGCF_DEVICEINTERFACE | DIGCF_ALLCLASSES);
    DeviceSet otherSet(nullptr, DIGCF_DEVICEINTERFACE | DIGCF_ALLCLASSES);
    const auto deviceOf = [](HDEVINFO of, const GUID& interfaceClass, DWORD index) {
        SP_DEVICE_INTERFACE_DATA data = blankInterface();
        EXPECT_TRUE(SetupDiEnumDeviceInterfaces(of, nullptr, &interfaceClass, index, &data));
        std::vector<BYTE> buffer = detailBuffer(4104);
        SP_DEVINFO_DATA device = blankDevice();
        EXPECT_TRUE(
            SetupDiGetDeviceInterfaceDetailW(of, &data, asDetail(buffer), 4104, nullptr, &device));
        return device;
    };
    SP_DEVINFO_DATA named = deviceOf(set.get(), port, 0);
    SP_DEVINFO_DATA unnamed = deviceOf(set.get(), lan, 2);
    SP_DEVINFO_DATA absent = deviceOf(set.get(), port, 1);
    SP_DEVINFO_DATA fromAnotherSet = deviceOf(otherSet.get(), port, 0);
    SP_DEVINFO_DATA wrongSize = named;
    wrongSize.cbSize = 28;
    SP_DEVINFO_DATA neverFilled = blankDevice();

    const std::wstring& name = table[1].friendlyName;
    const DWORD needed = static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR));
    const DEVPROPKEY& friendly = DEVPKEY_Device_FriendlyName;
    const DEVPROPKEY description = {friendly.fmtid, 2};
    const DEVPROPKEY elsewhere = {otherClass, 14};
    const DEVPROPTYPE stringType = DEVPROP_TYPE_STRING;

    const struct {
        const char* legend;
        SP_DEVINFO_DATA* device;
        const DEVPROPKEY* key;
        bool withBuffer;
        DWORD bufferSize;
        DWORD flags;
        bool succeeds;
        DWORD error;
        DEVPROPTYPE type;   // what *PropertyType must hold afterwards
        DWORD reported;     // what *RequiredSize must hold afterwards
        std::wstring text;  // what the buffer must hold on success
    } cases[] = {
        {"exactly the size needed", &named, &friendly, true, needed, 0, true, noError, stringType,
         needed, name},
        {"one byte less", &named, &friendly, true, needed - 1, 0, false,
         ERROR_INSUFFICIENT_BUFFER, stringType, needed, L""},
        {"size query: no buffer, size 0", &named, &friendly, false, 0, 0, false,
         ERROR_INSUFFICIENT_BUFFER, stringType, needed, L""},
        {"no buffer but a size", &named, &friendly, false, needed, 0, false,
         ERROR_INVALID_USER_BUFFER, untouched, untouched, L""},
        {"an absent device keeps its name", &absent, &friendly, true, 520, 0, true, noError,
         stringType, static_cast<DWORD>((table[3].friendlyName.size() + 1) * sizeof(WCHAR)),
         table[3].friendlyName},
        {"a device without a name", &unnamed, &friendly, true, 520, 0, false, ERROR_NOT_FOUND,
         untouched, untouched, L""},
        {"another property of the device", &named, &description, true, 520, 0, false,
         ERROR_NOT_FOUND, untouched, untouched, L""},
        {"the same identifier under another format id", &named, &elsewhere, true, 520, 0, false,
         ERROR_NOT_FOUND, untouched, untouched, L""},
        {"no key", &named, nullptr, true, 520, 0, false, ERROR_INVALID_PARAMETER, untouched,
         untouched, L""},
        {"flags not 0", &named, &friendly, true, 520, 1, false, ERROR_INVALID_FLAGS, untouched,
         untouched, L""},
        {"device cbSize of the 32-bit structure", &wrongSize, &friendly, true, 520, 0, false,
         ERROR_INVALID_USER_BUFFER, untouched, untouched, L""},
        {"a device never filled in", &neverFilled, &friendly, true, 520, 0, false,
         ERROR_INVALID_PARAMETER, untouched, untouched, L""},
        {"a device of another set", &fromAnotherSet, &friendly, true, 520, 0, false,
         ERROR_INVALID_PARAMETER, untouched, untouched, L""},
        {"no device", nullptr, &friendly, true, 520, 0, false, ERROR_INVALID_PARAMETER,
         untouched, untouched, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::vector<BYTE> buffer(c.withBuffer ? c.bufferSize : 0, 0xCC);
        DEVPROPTYPE type = untouched;
        DWORD reported = untouched;
        SetLastError(noError);
        EXPECT_EQ(SetupDiGetDevicePropertyW(set.get(), c.device, c.key, &type,
                                            c.withBuffer ? buffer.data() : nullptr, c.bufferSize,
                                            &reported, c.flags),
                  c.succeeds ? TRUE : FALSE);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(reported, c.reported);
        if (c.succeeds) {
            EXPECT_EQ(textAt(buffer, 0), c.text);
        } else if (!buffer.empty()) {
            EXPECT_EQ(buffer[0], 0xCC) << "a refused call writes no name";
        }
    }

    SetLastError(noError);
    std::vector<BYTE> buffer(520);
    EXPECT_FALSE(SetupDiGetDevicePropertyW(set.get(), &named, &friendly, nullptr, buffer.data(),
                                           520, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER) << "no place for the type";
}

TEST_F(SetupApiProperty, TheDriversBufferOf520BytesHolds129Characters) {
    const struct {
        const char* legend;
        size_t nameLength;
        bool fits;
    } cases[] = {
        {"129 characters and the terminator fill it", 129, true},
        {"130 characters do not fit", 130, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::wstring name(c.nameLength, L'n');
        standin::setDeviceInterfaces({{port, L"\\\\?\\port", true, name}});
        DeviceSet set(&port, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
        SP_DEVICE_INTERFACE_DATA data = blankInterface();
        ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &port, 0, &data));
        std::vector<BYTE> detail = detailBuffer(4104);
        SP_DEVINFO_DATA device = blankDevice();
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set.get(), &data, asDetail(detail), 4104,
                                                     nullptr, &device));
        std::vector<BYTE> buffer(520);
        DEVPROPTYPE type = 0;
        EXPECT_EQ(SetupDiGetDevicePropertyW(set.get(), &device, &DEVPKEY_Device_FriendlyName,
                                            &type, buffer.data(), 520, nullptr, 0),
                  c.fits ? TRUE : FALSE);
        if (c.fits) {
            EXPECT_EQ(textAt(buffer, 0), name);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        }
    }
}

TEST_F(SetupApiHandles, OnlyLiveHandlesTheStandInGaveOutAreTaken) {
    standin::setDeviceInterfaces(sampleTable());
    const HDEVINFO destroyed = SetupDiGetClassDevsW(&lan, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    ASSERT_NE(destroyed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetupDiDestroyDeviceInfoList(destroyed));
    int notASet = 0;

    // Structures that would be good in a live set, so only the handle is wrong.
    DeviceSet live(&lan, DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data = blankInterface();
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(live.get(), nullptr, &lan, 0, &data));
    std::vector<BYTE> detail = detailBuffer(4104);
    SP_DEVINFO_DATA device = blankDevice();
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(live.get(), &data, asDetail(detail), 4104,
                                                 nullptr, &device));

    const struct {
        const char* legend;
        HDEVINFO handle;
    } handles[] = {
        {"destroyed", destroyed},
        {"never handed out", &notASet},
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
        {"null", nullptr},
    };
    const struct {
        const char* legend;
        std::function<BOOL(HDEVINFO)> call;
    } calls[] = {
        {"enumeration",
         [&](HDEVINFO h) {
             SP_DEVICE_INTERFACE_DATA out = blankInterface();
             return SetupDiEnumDeviceInterfaces(h, nullptr, &lan, 0, &out);
         }},
        {"detail",
         [&](HDEVINFO h) {
             return SetupDiGetDeviceInterfaceDetailW(h, &data, asDetail(detail), 4104, nullptr,
                                                     nullptr);
         }},
        {"property",
         [&](HDEVINFO h) {
             std::vector<BYTE> name(520);
             DEVPROPTYPE type = 0;
             return SetupDiGetDevicePropertyW(h, &device, &DEVPKEY_Device_FriendlyName, &type,
                                              name.data(), 520, nullptr, 0);
         }},
        {"destroy", [](HDEVINFO h) { return SetupDiDestroyDeviceInfoList(h); }},
    };
    for (const auto& handle : handles) {
        for (const auto& call : calls) {
            SCOPED_TRACE(std::string(call.legend) + " with a handle " + handle.legend);
            SetLastError(noError);
            EXPECT_FALSE(call.call(handle.handle));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        }
    }
}

TEST_F(SetupApiFaults, TheArmedCallFailsAloneWithTheGivenError) {
    standin::setDeviceInterfaces(sampleTable());
    const struct {
        const char* legend;
        unsigned nth;
    } cases[] = {
        {"the set is not made", 1},
        {"enumeration fails", 2},
        {"the detail is not read", 3},
        {"the property is not read", 4},
        {"the set is not destroyed", 5},
        {"disarmed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        DeviceSet set(&port, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
        SP_DEVICE_INTERFACE_DATA data = blankInterface();
        ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &port, 0, &data));
        std::vector<BYTE> detail = detailBuffer(4104);
        SP_DEVINFO_DATA device = blankDevice();
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set.get(), &data, asDetail(detail), 4104,
                                                     nullptr, &device));
        const HDEVINFO doomed =
            SetupDiGetClassDevsW(&port, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
        ASSERT_NE(doomed, INVALID_HANDLE_VALUE);

        // Arming with another count first shows that the last arming is the one that holds.
        standin::failSetupApiCall(3, ERROR_NOT_ENOUGH_MEMORY);
        standin::failSetupApiCall(c.nth, injected);
        const HDEVINFO made = SetupDiGetClassDevsW(&port, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
        const DWORD madeError = GetLastError();
        SP_DEVICE_INTERFACE_DATA enumerated = blankInterface();
        const BOOL results[] = {
            made != INVALID_HANDLE_VALUE,
            SetupDiEnumDeviceInterfaces(set.get(), nullptr, &port, 0, &enumerated),
            SetupDiGetDeviceInterfaceDetailW(set.get(), &data, asDetail(detail), 4104, nullptr,
                                             nullptr),
            [&] {
                std::vector<BYTE> name(520);
                DEVPROPTYPE type = 0;
                return SetupDiGetDevicePropertyW(set.get(), &device, &DEVPKEY_Device_FriendlyName,
                                                 &type, name.data(), 520, nullptr, 0);
            }(),
            SetupDiDestroyDeviceInfoList(doomed),
        };
        const DWORD lastError = GetLastError();
        for (unsigned i = 0; i < 5; ++i) {
            EXPECT_EQ(results[i], i + 1 == c.nth ? FALSE : TRUE) << "call " << i + 1;
        }
        if (c.nth == 1) {
            EXPECT_EQ(madeError, injected);
        } else if (c.nth == 5) {
            EXPECT_EQ(lastError, injected);
            EXPECT_TRUE(SetupDiDestroyDeviceInfoList(doomed)) << "the set outlives the failure";
        }
        if (c.nth == 2) {
            EXPECT_EQ(enumerated.Flags, untouched) << "a failed call writes nothing";
        }
        if (made != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(SetupDiDestroyDeviceInfoList(made));
        }
    }
}

TEST_F(SetupApiConcurrency, EachSetIsOneWholeTableWhileTheTableChanges) {
    std::vector<DeviceInterface> small = sampleTable();
    std::vector<DeviceInterface> large = sampleTable();
    for (DeviceInterface& entry : sampleTable()) {
        entry.path += L"#copy";
        large.push_back(entry);
    }
    standin::setDeviceInterfaces(small);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000 && !done.load(); ++i) {
            standin::setDeviceInterfaces(i % 2 == 0 ? large : small);
        }
    });
    std::vector<std::thread> readers;
    std::atomic<int> torn{0};
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const HDEVINFO set =
                    SetupDiGetClassDevsW(&lan, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
                DWORD count = 0;
                SP_DEVICE_INTERFACE_DATA data = blankInterface();
                while (SetupDiEnumDeviceInterfaces(set, nullptr, &lan, count, &data)) {
                    ++count;
                }
                if (count != 3 && count != 6) {
                    torn.fetch_add(1);
                }
                SetupDiDestroyDeviceInfoList(set);
            }
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    done.store(true);
    writer.join();
    EXPECT_EQ(torn.load(), 0) << "a set held part of one table and part of another";
}

}  // namespace
