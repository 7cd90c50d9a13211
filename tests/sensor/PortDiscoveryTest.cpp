#include "sensor/PortDiscovery.h"

#include "AllocationFaults.h"
#include "driver/Tracing.h"

#include <platform/SetupApi.h>
#include <standin/DeviceInterfaces.h>
#include <standin/Faults.h>
#include <standin/TraceControl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace torven {
namespace {

using standin::DeviceInterface;

const GUID& lan = GUID_NDIS_LAN_CLASS;
const GUID& port = GUID_DEVINTERFACE_COMPORT;

const std::wstring lanClass = L"{ad498944-762f-11d0-8dcb-00c04fc3358c}";
const std::wstring portClass = L"{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

// Functions of one composite USB modem, instance 6&1a2b3c: network adapters at
// functions 0 and 4, the NMEA port at 2, a diagnostics port at 3.
const std::wstring adapter = L"\\\\?\\usb#vid_1234&pid_5678&mi_00#6&1a2b3c&0&0000#" +
                             lanClass + L"\\{5b1e0c7a-3d2f-4c61-9a8e-0f4b6d2c9e17}";
const std::wstring secondAdapter = L"\\\\?\\usb#vid_1234&pid_5678&mi_04#6&1a2b3c&0&0004#" +
                                   lanClass + L"\\{0e6d4f1a-2b3c-4d5e-8f90-a1b2c3d4e5f6}";
const std::wstring nmeaPort = L"\\\\?\\usb#vid_1234&pid_5678&mi_02#6&1a2b3c&0&0002#" + portClass;
const std::wstring diagnosticsPort =
    L"\\\\?\\usb#vid_1234&pid_5678&mi_03#6&1a2b3c&0&0003#" + portClass;
// The same model on another USB port: instance 6&99aa00.
const std::wstring otherModemAdapter = L"\\\\?\\usb#vid_1234&pid_5678&mi_00#6&99aa00&0&0000#" +
                                       lanClass + L"\\{9c8b7a65-4321-4fed-8cba-0987654321ab}";

const std::wstring nmeaFunction = L"usb\\vid_1234&pid_5678&mi_02\\6&1a2b3c&0&0002";

// The parts the two lookups are given for the NMEA function: shortened for the
// adapter, whole for the port.
const std::wstring sharedDevice = L"vid_1234&pid_5678&";
const std::wstring sharedInstance = L"6&1a2b3c&0";
const std::wstring nmeaDevice = L"vid_1234&pid_5678&mi_02";
const std::wstring nmeaInstance = L"6&1a2b3c&0&0002";

// Characters of path the 4104-byte detail buffer holds after its cbSize, the
// terminator included.
constexpr std::size_t detailPathCapacity =
    (4104 - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
// Characters of name the 520-byte property buffer holds, the terminator included.
constexpr std::size_t nameCapacity = 520 / sizeof(WCHAR);

std::wstring upperCase(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    return text;
}

// An adapter path of exactly `length` characters, padded inside its reference string.
std::wstring adapterPathOfLength(std::size_t length) {
    std::wstring path = adapter;
    path.insert(path.size() - 1, length - path.size(), L'f');
    return path;
}

// A message of the sensor unit: its number and its text argument (empty: none).
using Trace = std::pair<USHORT, std::wstring>;

// Each test starts from and leaves an empty device table with nothing armed, and
// traces at the information level.
class PortDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        registerTracing();
        ASSERT_EQ(standin::enableTraceProvider(traceControlGuid, TRACE_LEVEL_INFORMATION,
                                               traceFlagDriver),
                  static_cast<ULONG>(ERROR_SUCCESS));
        standin::takeTraceRecords();
    }
    void TearDown() override {
        standin::disableTraceProvider(traceControlGuid);
        unregisterTracing();
        standin::takeTraceRecords();
        reset();
    }

    // The messages written since the last call; any message of another unit, or
    // with an argument that is not one text, fails the test.
    static std::vector<Trace> traces() {
        std::vector<Trace> taken;
        for (const standin::TraceRecord& record : standin::takeTraceRecords()) {
            EXPECT_TRUE(record.messageGuid == traceMessageGuid(TraceUnit::Sensor))
                << "message " << record.messageNumber << " of another unit";
            EXPECT_LE(record.arguments.size(), 1u) << "message " << record.messageNumber;
            std::wstring text;
            if (!record.arguments.empty()) {
                const std::vector<BYTE>& bytes = record.arguments[0];
                text.resize(bytes.size() / sizeof(WCHAR));
                std::memcpy(&text[0], bytes.data(), text.size() * sizeof(WCHAR));
                EXPECT_TRUE(!text.empty() && text.back() == L'\0') << "unterminated text";
                if (!text.empty()) {
                    text.pop_back();
                }
            }
            taken.emplace_back(record.messageNumber, text);
        }
        return taken;
    }

    // How a result is traced: an empty text stands as "<NULL>".
    static std::wstring traced(const std::wstring& result) {
        return result.empty() ? L"<NULL>" : result;
    }

private:
    static void reset() {
        standin::clearFaults();
        standin::clearDeviceInterfaces();
    }
};

class PortDiscoveryNetworkPath : public PortDiscovery {};
class PortDiscoveryPortName : public PortDiscovery {};
class PortDiscoveryFailures : public PortDiscovery {};
class PortDiscoveryFromIdentifier : public PortDiscovery {};

TEST(PortDiscoveryTokens, PartsOfAText) {
    const struct {
        const char* legend;
        std::wstring text;
        wchar_t separator;
        std::size_t index;
        std::wstring part;
    } cases[] = {
        {"the first part", nmeaFunction, L'\\', 0, L"usb"},
        {"the device part", nmeaFunction, L'\\', 1, L"vid_1234&pid_5678&mi_02"},
        {"the last part", nmeaFunction, L'\\', 2, L"6&1a2b3c&0&0002"},
        {"one past the end", nmeaFunction, L'\\', 3, L""},
        {"far past the end", nmeaFunction, L'\\', 1000, L""},
        {"separators at the start count for nothing", L"\\\\?\\usb#a", L'\\', 0, L"?"},
        {"separators at the start, a later part", L"##a#b", L'#', 1, L"b"},
        {"a run of separators is one", L"a###b#c", L'#', 1, L"b"},
        {"after a run, the next part", L"a###b#c", L'#', 2, L"c"},
        {"a separator at the end makes no empty part", L"a#b#", L'#', 2, L""},
        {"no separator: the whole text", L"abc", L'#', 0, L"abc"},
        {"no separator: nothing further", L"abc", L'#', 1, L""},
        {"empty text", L"", L'#', 0, L""},
        {"separators only", L"###", L'#', 0, L""},
        {"another separator is text", L"a\\b#c", L'#', 0, L"a\\b"},
        {"the class and reference string of a path", adapter, L'#', 3,
         lanClass + L"\\{5b1e0c7a-3d2f-4c61-9a8e-0f4b6d2c9e17}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(std::wstring(tokenAt(c.text, c.separator, c.index)), c.part);
    }
}

TEST(PortDiscoveryShortening, AFunctionSuffixIsDroppedFromLongerParts) {
    const struct {
        const char* legend;
        std::wstring part;
        std::wstring shortened;
    } cases[] = {
        {"a composite function's device part loses its mi_nn", nmeaDevice, sharedDevice},
        {"its instance part loses its function number", nmeaInstance, sharedInstance},
        {"6 characters leave the first", L"abcdef", L"a"},
        {"5 characters stay whole", L"abcde", L"abcde"},
        {"4 characters stay whole", L"abcd", L"abcd"},
        {"an empty part stays empty", L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(std::wstring(shortenedPart(c.part)), c.shortened);
    }
}

TEST_F(PortDiscoveryNetworkPath, TheLastMatchingAdapterWithAReferenceString) {
    const std::wstring longest = adapterPathOfLength(detailPathCapacity - 1);
    const struct {
        const char* legend;
        std::vector<DeviceInterface> table;
        std::wstring path;
    } cases[] = {
        {"the modem's adapter", {{lan, adapter, true, L"Mobile Broadband"}}, adapter},
        {"nothing registered", {}, L""},
        {"an adapter of another instance", {{lan, otherModemAdapter, true, L""}}, L""},
        {"of two matches the last enumerated",
         {{lan, adapter, true, L""}, {lan, otherModemAdapter, true, L""},
          {lan, secondAdapter, true, L""}},
         secondAdapter},
        {"the last match, although its device is gone",
         {{lan, adapter, true, L""}, {lan, secondAdapter, false, L""}}, secondAdapter},
        {"an adapter whose device is gone", {{lan, adapter, false, L""}}, adapter},
        {"a later match without a reference string is not taken",
         {{lan, adapter, true, L""},
          {lan, L"\\\\?\\usb#vid_1234&pid_5678&mi_05#6&1a2b3c&0&0005#" + lanClass, true, L""}},
         adapter},
        {"a reference string left empty after the class is none",
         {{lan, adapter, true, L""},
          {lan, L"\\\\?\\usb#vid_1234&pid_5678&mi_05#6&1a2b3c&0&0005#" + lanClass + L"\\", true,
           L""}},
         adapter},
        {"upper case in the path matches and comes back lower-cased",
         {{lan, upperCase(adapter), true, L""}}, adapter},
        {"runs of separators in the path count as one",
         {{lan, L"\\\\?\\usb##vid_1234&pid_5678&mi_00##6&1a2b3c&0&0000#" + lanClass + L"\\{r}",
           true, L""}},
         L"\\\\?\\usb##vid_1234&pid_5678&mi_00##6&1a2b3c&0&0000#" + lanClass + L"\\{r}"},
        {"device and instance parts in each other's places",
         {{lan, L"\\\\?\\usb#6&1a2b3c&0&0000#vid_1234&pid_5678&mi_00#" + lanClass + L"\\{r}", true,
           L""}},
         L""},
        {"the device part elsewhere than in the second part",
         {{lan, L"\\\\?\\vid_1234&pid_5678&#net#6&1a2b3c&0&0000#" + lanClass + L"\\{r}", true,
           L""}},
         L""},
        {"the instance part elsewhere than in the third part",
         {{lan, L"\\\\?\\usb#vid_1234&pid_5678&mi_00#6&ffffff&0&0000#" + lanClass +
                    L"\\6&1a2b3c&0",
           true, L""}},
         L""},
        {"a serial port of the same device is no adapter",
         {{port, nmeaPort + L"\\{r}", true, L"NMEA"}}, L""},
        {"a path that fills the detail buffer is read whole", {{lan, longest, true, L""}},
         longest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        standin::setDeviceInterfaces(c.table);
        EXPECT_EQ(findNetworkInterfacePath(sharedDevice, sharedInstance), c.path);
        EXPECT_EQ(traces(), (std::vector<Trace>{{60, traced(c.path)}}));
    }
}

TEST_F(PortDiscoveryPortName, TheNameOfTheLastMatchingPresentPort) {
    const std::wstring longestName(nameCapacity - 1, L'n');
    const std::wstring tooLongName(nameCapacity, L'n');
    const std::wstring nmeaPortAgain = nmeaPort + L"\\second";
    const struct {
        const char* legend;
        std::vector<DeviceInterface> table;
        std::wstring name;
    } cases[] = {
        {"the NMEA port, which has no reference string",
         {{port, nmeaPort, true, L"NMEA Port (COM7)"}}, L"NMEA Port (COM7)"},
        {"nothing registered", {}, L""},
        {"another function: the parts are compared whole",
         {{port, diagnosticsPort, true, L"Diagnostics Port (COM8)"}}, L""},
        {"of two matches the last enumerated",
         {{port, nmeaPort, true, L"first"}, {port, diagnosticsPort, true, L"Diagnostics"},
          {port, nmeaPortAgain, true, L"second"}},
         L"second"},
        {"a port whose device is gone", {{port, nmeaPort, false, L"NMEA Port (COM3)"}}, L""},
        {"a port whose device is gone does not replace a present one",
         {{port, nmeaPort, true, L"present"}, {port, nmeaPortAgain, false, L"gone"}}, L"present"},
        {"upper case in the path matches", {{port, upperCase(nmeaPort), true, L"NMEA"}},
         L"NMEA"},
        {"a path without its class part is skipped",
         {{port, L"\\\\?\\usb#vid_1234&pid_5678&mi_02#6&1a2b3c&0&0002", true, L"NMEA"}}, L""},
        {"a network adapter of the same function is no port",
         {{lan, L"\\\\?\\usb#vid_1234&pid_5678&mi_02#6&1a2b3c&0&0002#" + lanClass + L"\\{r}",
           true, L"Adapter"}},
         L""},
        {"a matching device without a name", {{port, nmeaPort, true, L""}}, L""},
        {"a later match without a name empties the result",
         {{port, nmeaPort, true, L"NMEA"}, {port, nmeaPortAgain, true, L""}}, L""},
        {"the longest name the 520 bytes hold", {{port, nmeaPort, true, longestName}},
         longestName},
        {"a name too long for the 520 bytes", {{port, nmeaPort, true, tooLongName}}, L""},
        {"a name too long, then a match whose name fits",
         {{port, nmeaPort, true, tooLongName}, {port, nmeaPortAgain, true, L"NMEA"}}, L"NMEA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        standin::setDeviceInterfaces(c.table);
        EXPECT_EQ(findPortFriendlyName(nmeaDevice, nmeaInstance), c.name);
        EXPECT_EQ(traces(), (std::vector<Trace>{{65, traced(c.name)}}));
    }
}

using Lookup = std::wstring (*)(const std::wstring&, const std::wstring&);

TEST_F(PortDiscoveryFailures, NoLookupWithoutBothPartsOrWithoutASet) {
    // The table holds a match for either lookup, so only the refusal leaves the result
    // empty.
    standin::setDeviceInterfaces(
        {{lan, adapter, true, L"Adapter"}, {port, nmeaPort, true, L"NMEA Port (COM7)"}});
    const struct {
        const char* legend;
        Lookup lookup;
        std::wstring devicePart;
        std::wstring instancePart;
        bool failTheSet;
        USHORT trace;
    } cases[] = {
        {"adapter: no device part", findNetworkInterfacePath, L"", sharedInstance, false, 58},
        {"adapter: no instance part", findNetworkInterfacePath, sharedDevice, L"", false, 58},
        {"adapter: no parts", findNetworkInterfacePath, L"", L"", false, 58},
        {"adapter: no set", findNetworkInterfacePath, sharedDevice, sharedInstance, true, 59},
        {"port: no device part", findPortFriendlyName, L"", nmeaInstance, false, 63},
        {"port: no instance part", findPortFriendlyName, nmeaDevice, L"", false, 63},
        {"port: no set", findPortFriendlyName, nmeaDevice, nmeaInstance, true, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        standin::failSetupApiCall(c.failTheSet ? 1 : 0, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(c.lookup(c.devicePart, c.instancePart), L"");
        EXPECT_EQ(traces(), (std::vector<Trace>{{c.trace, L""}}));
    }
}

TEST_F(PortDiscoveryFailures, AFailedCallEndsTheWalkAndKeepsWhatWasFound) {
    const std::vector<DeviceInterface> adapters = {{lan, adapter, true, L""},
                                                   {lan, secondAdapter, true, L""}};
    const std::vector<DeviceInterface> ports = {{port, nmeaPort, true, L"first"},
                                                {port, nmeaPort + L"\\second", true, L"second"}};
    const std::vector<DeviceInterface> tooLongBetween = {
        {lan, adapter, true, L""},
        {lan, adapterPathOfLength(detailPathCapacity), true, L""},
        {lan, secondAdapter, true, L""}};
    // The calls in order: set; then per interface enumeration, detail and, for a
    // port, its name; the enumeration that runs out; destruction of the set.
    const struct {
        const char* legend;
        Lookup lookup;
        std::vector<DeviceInterface> table;
        unsigned failingCall;
        std::wstring result;
        USHORT trace;
    } cases[] = {
        {"adapter: the first enumeration", findNetworkInterfacePath, adapters, 2, L"", 60},
        {"adapter: the first detail", findNetworkInterfacePath, adapters, 3, L"", 60},
        {"adapter: the second enumeration", findNetworkInterfacePath, adapters, 4, adapter, 60},
        {"adapter: the second detail", findNetworkInterfacePath, adapters, 5, adapter, 60},
        {"adapter: destroying the set", findNetworkInterfacePath, adapters, 7, secondAdapter, 60},
        {"adapter: a path longer than the detail buffer", findNetworkInterfacePath,
         tooLongBetween, 0, adapter, 60},
        {"port: the second enumeration", findPortFriendlyName, ports, 5, L"first", 65},
        {"port: the second detail", findPortFriendlyName, ports, 6, L"first", 65},
        {"port: the first name only empties the first match", findPortFriendlyName, ports, 4,
         L"second", 65},
        {"port: the last name empties the result", findPortFriendlyName, ports, 7, L"", 65},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        standin::setDeviceInterfaces(c.table);
        standin::failSetupApiCall(c.failingCall, ERROR_INVALID_DATA);
        const bool forAdapter = c.lookup == findNetworkInterfacePath;
        EXPECT_EQ(forAdapter ? c.lookup(sharedDevice, sharedInstance)
                             : c.lookup(nmeaDevice, nmeaInstance),
                  c.result);
        EXPECT_EQ(traces(), (std::vector<Trace>{{c.trace, traced(c.result)}}));
        standin::failSetupApiCall(0, 0);
    }
}

TEST_F(PortDiscoveryFailures, AnAllocationFailureEmptiesTheResultAndGoesNoFurther) {
    // Two matches for each lookup, so that a failure after the first would show as a
    // result that is neither the whole one nor empty.
    standin::setDeviceInterfaces({
        {lan, adapter, true, L""},
        {port, nmeaPort, true, L"first"},
        {lan, secondAdapter, true, L""},
        {port, nmeaPort + L"\\second", true, L"second"},
    });
    const struct {
        const char* legend;
        // Given an upper-case identifier of the NMEA function, made before the failure is armed.
        std::function<std::wstring(std::wstring&)> lookup;
        std::wstring whole;
    } cases[] = {
        {"the adapter's path",
         [](std::wstring&) { return findNetworkInterfacePath(sharedDevice, sharedInstance); },
         secondAdapter},
        {"the port's name",
         [](std::wstring&) { return findPortFriendlyName(nmeaDevice, nmeaInstance); },
         L"second"},
        {"the adapter's path for an identifier",
         [](std::wstring&) { return networkInterfacePathFor(nmeaFunction); }, secondAdapter},
        {"the port's name for an identifier",
         [](std::wstring& deviceInstanceId) { return portFriendlyNameFor(deviceInstanceId); },
         L"second"},
    };
    for (const auto& c : cases) {
        for (long nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.legend) + ", allocation " + std::to_string(nth));
            std::wstring deviceInstanceId = upperCase(nmeaFunction);
            std::wstring result;
            torven::testing::failAllocation(nth);
            result = c.lookup(deviceInstanceId);
            const bool failed = torven::testing::disarmAllocationFailure();
            traces();
            if (!failed) {
                EXPECT_EQ(result, c.whole) << "every allocation made";
                break;
            }
            // The one allocation whose failure changes nothing is the trace's own copy.
            EXPECT_TRUE(result.empty() || result == c.whole);
            ASSERT_LT(nth, 1000);
        }
    }
}

TEST_F(PortDiscoveryFromIdentifier, TheAdapterOfTheSameCompositeDevice) {
    standin::setDeviceInterfaces({
        {lan, adapter, true, L""},
        {port, nmeaPort, true, L"NMEA Port (COM7)"},
        {lan, otherModemAdapter, true, L""},
        {lan, L"\\\\?\\acpi#gnss0#1#" + lanClass + L"\\{r}", true, L""},
    });
    const struct {
        const char* legend;
        std::wstring deviceInstanceId;
        std::wstring path;
        USHORT trace;
    } cases[] = {
        {"the NMEA function finds the adapter function", nmeaFunction, adapter, 60},
        {"the adapter function finds itself", L"usb\\vid_1234&pid_5678&mi_00\\6&1a2b3c&0&0000",
         adapter, 60},
        {"the other modem's function finds the other adapter",
         L"usb\\vid_1234&pid_5678&mi_02\\6&99aa00&0&0002", otherModemAdapter, 60},
        {"a separator at the start changes nothing", L"\\" + nmeaFunction, adapter, 60},
        {"a 5-character device part is compared whole", L"acpi\\gnss1\\1", L"", 60},
        {"a 6-character device part by its first character", L"acpi\\gnss12\\1",
         L"\\\\?\\acpi#gnss0#1#" + lanClass + L"\\{r}", 60},
        {"no instance part", L"usb\\vid_1234&pid_5678&mi_02", L"", 58},
        {"one part only", L"usb", L"", 58},
        {"an empty identifier", L"", L"", 58},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(networkInterfacePathFor(c.deviceInstanceId), c.path);
        const std::wstring argument = c.trace == 60 ? traced(c.path) : L"";
        EXPECT_EQ(traces(), (std::vector<Trace>{{c.trace, argument}}));
    }
}

TEST_F(PortDiscoveryFromIdentifier, ThePortOfTheSameFunctionByTheLowerCasedIdentifier) {
    standin::setDeviceInterfaces({
        {lan, adapter, true, L"Mobile Broadband Adapter"},
        {port, nmeaPort, true, L"NMEA Port (COM7)"},
        {port, diagnosticsPort, true, L"Diagnostics Port (COM8)"},
    });
    const struct {
        const char* legend;
        std::wstring deviceInstanceId;
        std::wstring lowered;
        std::wstring name;
        USHORT trace;
    } cases[] = {
        {"the NMEA function", nmeaFunction, nmeaFunction, L"NMEA Port (COM7)", 65},
        {"an upper-case identifier is lower-cased and matches",
         L"USB\\VID_1234&PID_5678&MI_02\\6&1A2B3C&0&0002", nmeaFunction, L"NMEA Port (COM7)", 65},
        {"the diagnostics function", L"usb\\vid_1234&pid_5678&mi_03\\6&1a2b3c&0&0003",
         L"usb\\vid_1234&pid_5678&mi_03\\6&1a2b3c&0&0003", L"Diagnostics Port (COM8)", 65},
        {"the adapter function has no port: parts are not shortened",
         L"usb\\vid_1234&pid_5678&mi_00\\6&1a2b3c&0&0000",
         L"usb\\vid_1234&pid_5678&mi_00\\6&1a2b3c&0&0000", L"", 65},
        {"no instance part", L"USB\\VID_1234&PID_5678&MI_02", L"usb\\vid_1234&pid_5678&mi_02",
         L"", 63},
        {"an empty identifier", L"", L"", L"", 63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::wstring deviceInstanceId = c.deviceInstanceId;
        EXPECT_EQ(portFriendlyNameFor(deviceInstanceId), c.name);
        EXPECT_EQ(deviceInstanceId, c.lowered);
        const std::wstring argument = c.trace == 65 ? traced(c.name) : L"";
        EXPECT_EQ(traces(), (std::vector<Trace>{{c.trace, argument}}));
    }
}

}  // namespace
}  // namespace torven
