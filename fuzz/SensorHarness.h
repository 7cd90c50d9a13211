// What the sensor-level fuzz targets share: a process set up once as hardware
// preparation finds it (the stand-in position library installed under a temporary
// system folder, the modem's device interfaces registered, a detached framework
// device with a property store file of its own, the apartment joined, a fixed
// clock), a sensor made and given back per input, the data-field store as text,
// and the leak counts.
//
// The temporary folder lies in /dev/shm where there is one: the property store
// flushes every write to disk, which on a real disk would cost more than the rest
// of an input.
#pragma once

#include "Harness.h"
#include "NmeaText.h"

#include "sensor/LocationSensor.h"

#include <platform/Com.h>
#include <platform/Loader.h>
#include <platform/PortableDevice.h>
#include <platform/PropVariant.h>
#include <platform/SetupApi.h>
#include <standin/Clock.h>
#include <standin/DeviceInterfaces.h>
#include <standin/Faults.h>
#include <standin/FrameworkHost.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace torven::fuzz {

using testing::nmeaSentence;

namespace fs = std::filesystem;

inline const std::wstring instanceId = L"USB\\VID_1234&PID_5678&MI_02\\6&1A2B3C&0&0002";

struct Process {
    fs::path folder;
    ComPtr<IWDFDevice> device;
    fs::path storeFile;
    HMODULE positionLibrary = nullptr;
    // One value set serves every data report; it is emptied again after each, so
    // that it holds nothing between inputs.
    ComPtr<IPortableDeviceValues> report;
};

inline Process& process() {
    static Process made;
    return made;
}

// The folder goes with the process, however libFuzzer ends it short of a crash.
inline void removeFolder() {
    std::error_code ignored;
    fs::remove_all(process().folder, ignored);
}

// Run once, from LLVMFuzzerInitialize. The stand-in library is kept loaded here
// as well, so that a sensor's load and free per input cost a reference count, not
// a mapping of the module.
inline void setUpProcess() {
    Process& p = process();
    const char* const base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/torven-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("no temporary folder");
    }
    p.folder = pattern;
    std::atexit(removeFolder);

    const fs::path umdf = p.folder / "system" / "drivers" / "UMDF";
    std::error_code error;
    fs::create_directories(umdf, error);
    fs::copy_file(TORVEN_LOCATION_HELPER, umdf / "LocationHelper.dll", error);
    if (error) {
        fail("could not install the position library", error.message().c_str());
    }
    setenv("TORVEN_SYSTEM_FOLDER", (p.folder / "system").c_str(), 1);
    p.positionLibrary = LoadLibraryW((umdf / "LocationHelper.dll").wstring().c_str());
    if (p.positionLibrary == nullptr) {
        fail("could not load the position library");
    }

    // The modem's network adapter and its NMEA port, so that a connection finds its
    // port.
    standin::setDeviceInterfaces(
        {{GUID_NDIS_LAN_CLASS,
          L"\\\\?\\usb#vid_1234&pid_5678&mi_00#6&1a2b3c&0&0000#"
          L"{ad498944-762f-11d0-8dcb-00c04fc3358c}\\{5b1e0c7a-3d2f-4c61-9a8e-0f4b6d2c9e17}",
          true, L"Torven Modem WWAN Adapter"},
         {GUID_DEVINTERFACE_COMPORT,
          L"\\\\?\\usb#vid_1234&pid_5678&mi_02#6&1a2b3c&0&0002#"
          L"{86e0d1e0-8089-11d0-9ce4-08003e301f73}",
          true, L"Torven Modem NMEA Port (COM7)"}});

    // A wait that must not block otherwise sleeps out the timer slack (50 us by
    // default), and the targets look at events after every delivery.
    prctl(PR_SET_TIMERSLACK, 1UL);

    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        fail("could not join the apartment");
    }
    // A time of day converts to the same timestamp on every run.
    SYSTEMTIME day{};
    day.wYear = 2024;
    day.wMonth = 3;
    day.wDay = 2;
    day.wDayOfWeek = 6;
    if (!standin::setSystemClock(day)) {
        fail("could not set the clock");
    }

    if (FAILED(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                                iidOf<IPortableDeviceValues>(), p.report.putVoid()))) {
        fail("no value set for the data reports");
    }

    p.storeFile = p.folder / "device.store";
    standin::FrameworkHostOptions options;
    options.instanceId = instanceId;
    options.propertyStoreFile = p.storeFile.wstring();
    if (FAILED(standin::createDetachedDevice(options, p.device))) {
        fail("could not make the framework device");
    }
}

// A drive of one fix a second: GGA, GSA, RMC, VTG and the proprietary sentence,
// moving north-east; every seventeenth proprietary fix lacks its error radius.
inline std::string syntheticDrive(int seconds) {
    std::string text;
    char body[160];
    for (int second = 0; second < seconds; ++second) {
        const int hhmmss = 120000 + (second / 60) * 100 + second % 60;
        const double minutesNorth = 7.0 + second * 0.0125;
        const double minutesEast = 31.0 + second * 0.0175;
        std::snprintf(body, sizeof body,
                      "GPGGA,%06d.00,48%07.4f,N,011%07.4f,E,1,08,0.9,545.%d,M,46.9,M,,", hhmmss,
                      minutesNorth, minutesEast, second % 10);
        text += nmeaSentence(body);
        text += nmeaSentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1");
        std::snprintf(body, sizeof body, "GPRMC,%06d.00,A,48%07.4f,N,011%07.4f,E,5.5,54.7,020324,,",
                      hhmmss, minutesNorth, minutesEast);
        text += nmeaSentence(body);
        text += nmeaSentence("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K");
        std::snprintf(body, sizeof body, "PZXFI,%06d.00,48%07.4f,N,011%07.4f,E,545.4,%s", hhmmss,
                      minutesNorth, minutesEast, second % 17 == 16 ? "" : "12.5");
        text += nmeaSentence(body);
    }
    return text;
}

// A GUID of up to sixteen bytes, the rest zero.
inline GUID guidOf(const std::vector<std::uint8_t>& bytes) noexcept {
    GUID id{};
    if (!bytes.empty()) {
        std::memcpy(&id, bytes.data(), std::min(bytes.size(), sizeof id));
    }
    return id;
}

// A wide-string variant holding a task-memory copy of text.
inline void setString(PROPVARIANT& value, const std::wstring& text) {
    PropVariantInit(&value);
    const std::size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (copy == nullptr) {
        fail("no task memory");
    }
    std::memcpy(copy, text.c_str(), bytes);
    value.vt = VT_LPWSTR;
    value.pwszVal = copy;
}

inline bool sameCounts(const standin::Outstanding& a, const standin::Outstanding& b) noexcept {
    return a.objects == b.objects && a.bstrs == b.bstrs &&
           a.taskMemoryBlocks == b.taskMemoryBlocks && a.handles == b.handles;
}

// A sensor as hardware preparation leaves it; aborts if one cannot be made.
inline ComPtr<LocationSensor> makeSensor() {
    ComPtr<LocationSensor> sensor;
    if (FAILED(LocationSensor::create(sensor))) {
        fail("LocationSensor::create failed");
    }
    const HRESULT initialized = sensor->initialize(instanceId, process().device.get());
    if (FAILED(initialized)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(initialized));
        fail("the sensor did not initialise", code);
    }
    return sensor;
}

// One value as comparable text: its type and the bytes it holds.
inline std::string valueText(const PROPVARIANT& value) {
    std::string text(reinterpret_cast<const char*>(&value.vt), sizeof value.vt);
    const auto append = [&text](const void* bytes, std::size_t size) {
        text.append(static_cast<const char*>(bytes), size);
    };
    switch (value.vt) {
    case VT_EMPTY:
        break;
    case VT_R8:
        append(&value.dblVal, sizeof value.dblVal);
        break;
    case VT_R4:
        append(&value.fltVal, sizeof value.fltVal);
        break;
    case VT_I4:
        append(&value.lVal, sizeof value.lVal);
        break;
    case VT_FILETIME:
        append(&value.filetime, sizeof value.filetime);
        break;
    case VT_VECTOR | VT_UI1:
        append(value.caub.pElems, value.caub.cElems);
        break;
    default:
        fail("a data field of a type the sensor never stores");
    }
    return text;
}

// The whole data-field store, one text per field in the store's order (that of
// the data-field catalogue).
using Fields = std::vector<std::string>;

inline Fields fieldsOf(LocationSensor& sensor) {
    IPortableDeviceValues* const report = process().report.get();
    if (FAILED(sensor.fillDataReport(report))) {
        fail("no data report");
    }
    DWORD count = 0;
    report->GetCount(&count);
    Fields fields;
    for (DWORD index = 0; index < count; ++index) {
        PROPERTYKEY key{};
        PropVariant value;
        if (FAILED(report->GetAt(index, &key, value.put()))) {
            fail("a data report entry could not be read");
        }
        fields.push_back(valueText(*value.get()));
    }
    report->Clear();
    return fields;
}

// Names the first field that differs ("catalogue field 7"), or returns an empty
// string.
inline std::string firstChangedField(const Fields& before, const Fields& after) {
    if (before.size() != after.size()) {
        return "the number of fields";
    }
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] != after[i]) {
            return "catalogue field " + std::to_string(i + 1);
        }
    }
    return {};
}

}  // namespace torven::fuzz
