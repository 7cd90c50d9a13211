// The built driver module loaded by the stand-in framework host, as the real host
// loads it: a modem's device interfaces registered, the stand-in position library
// installed under a temporary system folder reading a capture file, and clients
// speaking to the sensor through the host's device I/O control.
#pragma once

#include "ComTestSupport.h"
#include "NmeaText.h"

#include "driver/DriverClass.h"
#include "positionlib/LocationHelper.h"

#include <platform/Loader.h>
#include <platform/PortableDevice.h>
#include <platform/PropVariant.h>
#include <platform/Sensors.h>
#include <platform/SetupApi.h>
#include <standin/DeviceInterfaces.h>
#include <standin/FrameworkHost.h>
#include <standin/Idle.h>
#include <standin/SensorClient.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drivertest {

using torven::testing::nmeaSentence;

namespace fs = std::filesystem;
using torven::ComPtr;

const std::string modulePath = TORVEN_DRIVER_MODULE;

// The NMEA function of a composite USB modem and its sibling functions.
const std::wstring instanceId = L"USB\\VID_1234&PID_5678&MI_02\\6&1A2B3C&0&0002";
const std::wstring adapterPath =
    L"\\\\?\\usb#vid_1234&pid_5678&mi_00#6&1a2b3c&0&0000#"
    L"{ad498944-762f-11d0-8dcb-00c04fc3358c}\\{5b1e0c7a-3d2f-4c61-9a8e-0f4b6d2c9e17}";
const std::wstring nmeaPortPath =
    L"\\\\?\\usb#vid_1234&pid_5678&mi_02#6&1a2b3c&0&0002#"
    L"{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
const std::wstring nmeaPortName = L"Torven Modem NMEA Port (COM7)";

// A proprietary fix: time, latitude 48 07.<minutes> N, longitude 11 31.000 E,
// altitude, error radius.
inline std::string pzxfi(int second, int minutesThousandths, double errorRadius = 12.5) {
    char body[96];
    std::snprintf(body, sizeof body, "PZXFI,1235%02d.00,4807.%03d,N,01131.000,E,545.4,%.1f",
                  second % 60, minutesThousandths % 1000, errorRadius);
    return nmeaSentence(body);
}

// Whether the system still has the driver mapped.
inline bool driverIsMapped() {
    void* handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

// What one client has received, in order; filled on the posting thread.
class EventLog {
public:
    void add(const standin::SensorEvent& event) {
        {
            std::lock_guard<std::mutex> hold(lock);
            events.push_back(event);
        }
        arrived.notify_all();
    }

    // The events up to and including the first that satisfies until, taken out of
    // the log; those after it stay. Waits up to a generous limit for it.
    std::vector<standin::SensorEvent> takeUntil(
        const std::function<bool(const standin::SensorEvent&)>& until) {
        std::unique_lock<std::mutex> hold(lock);
        std::size_t found = 0;
        const bool seen = arrived.wait_for(hold, std::chrono::seconds(20), [&] {
            for (found = 0; found < events.size(); ++found) {
                if (until(events[found])) {
                    return true;
                }
            }
            return false;
        });
        if (!seen) {
            ADD_FAILURE() << "the awaited event did not come";
            return std::exchange(events, {});
        }
        std::vector<standin::SensorEvent> taken(events.begin(), events.begin() + found + 1);
        events.erase(events.begin(), events.begin() + found + 1);
        return taken;
    }

    std::vector<standin::SensorEvent> takeAll() {
        std::lock_guard<std::mutex> hold(lock);
        return std::exchange(events, {});
    }

private:
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<standin::SensorEvent> events;
};

// The driver module loaded by the test itself, beside any host, with the exports
// a host calls. It holds one load of the module until destroyed: release every
// object of the module before that.
class LoadedDriver {
public:
    typedef HRESULT(STDMETHODCALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, LPVOID*);
    typedef HRESULT(STDMETHODCALLTYPE* CanUnloadNowFn)();

    LoadedDriver() {
        const std::wstring path(modulePath.begin(), modulePath.end());
        handle = LoadLibraryW(path.c_str());
        if (handle != nullptr) {
            getClassObject = torven::procAddressAs<GetClassObjectFn>(
                GetProcAddress(handle, "DllGetClassObject"));
            canUnloadNow = torven::procAddressAs<CanUnloadNowFn>(
                GetProcAddress(handle, "DllCanUnloadNow"));
        }
    }
    ~LoadedDriver() {
        if (handle != nullptr) {
            FreeLibrary(handle);
        }
    }
    LoadedDriver(const LoadedDriver&) = delete;
    LoadedDriver& operator=(const LoadedDriver&) = delete;

    bool loaded() const { return getClassObject != nullptr && canUnloadNow != nullptr; }

    HMODULE handle = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    CanUnloadNowFn canUnloadNow = nullptr;
};

class DriverHostTest : public comtest::InApartment {
protected:
    void SetUp() override {
        comtest::InApartment::SetUp();
        char pattern[] = "/tmp/torven-driver-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        const fs::path umdf = folder / "system" / "drivers" / "UMDF";
        fs::create_directories(umdf);
        fs::copy_file(TORVEN_LOCATION_HELPER, umdf / "LocationHelper.dll");
        setenv("TORVEN_SYSTEM_FOLDER", (folder / "system").c_str(), 1);
        standin::setDeviceInterfaces(
            {{GUID_NDIS_LAN_CLASS, adapterPath, true, L"Torven Modem WWAN Adapter"},
             {GUID_DEVINTERFACE_COMPORT, nmeaPortPath, true, nmeaPortName}});
        useDrive({});
    }

    void TearDown() override {
        openGate();
        clients.clear();
        if (host) {
            EXPECT_EQ(host->stop(), S_OK) << "the module could not be unloaded";
            host.reset();
        }
        EXPECT_FALSE(driverIsMapped()) << "the driver is still loaded";
        if (helper != nullptr) {
            setHook(nullptr, nullptr);
            FreeLibrary(helper);
            helper = nullptr;
        }
        standin::clearDeviceInterfaces();
        unsetenv("TORVEN_SYSTEM_FOLDER");
        unsetenv("TORVEN_POSITION_SOURCE");
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        comtest::InApartment::TearDown();
    }

    // Holds the position library after its first delivery until openGate(), so that
    // a client can subscribe before the fixes arrive. The first line of the drive
    // should change nothing.
    void closeGate() {
        {
            std::lock_guard<std::mutex> hold(gateLock);
            gateOpen = false;
        }
        if (helper == nullptr) {
            const std::wstring path = (folder / "system/drivers/UMDF/LocationHelper.dll").wstring();
            helper = LoadLibraryW(path.c_str());
            ASSERT_NE(helper, nullptr);
            setHook = torven::procAddressAs<LocationHelperSetDeliveryHookFn>(
                GetProcAddress(helper, "LocationHelperSetDeliveryHook"));
            ASSERT_NE(setHook, nullptr);
        }
        setHook(&DriverHostTest::gate, this);
    }
    void openGate() {
        {
            std::lock_guard<std::mutex> hold(gateLock);
            gateOpen = true;
        }
        gateChanged.notify_all();
    }

    // The sentences the position library delivers once started, one line each.
    void useDrive(const std::vector<std::string>& lines) {
        const fs::path capture = folder / "drive.nmea";
        std::ofstream out(capture, std::ios::binary | std::ios::trunc);
        for (const std::string& line : lines) {
            out << line;
        }
        setenv("TORVEN_POSITION_SOURCE", capture.c_str(), 1);
    }

    standin::FrameworkHostOptions options() const {
        standin::FrameworkHostOptions made;
        made.instanceId = instanceId;
        made.propertyStoreFolder = (folder / "stores").wstring();
        made.queueThreads = 4;
        return made;
    }

    void startHost() {
        ASSERT_EQ(standin::FrameworkHost::start(std::wstring(modulePath.begin(), modulePath.end()),
                                                torven::CLSID_TorvenLocationDriver, options(), host),
                  S_OK);
    }

    // A sensor client whose requests reach the host as device I/O control on the file.
    static std::unique_ptr<standin::SensorClient> clientOn(standin::FrameworkHost& on,
                                                           IWDFFile* file) {
        standin::FrameworkHost* const host = &on;
        return std::make_unique<standin::SensorClient>(
            [host](IWDFFile* target, ULONG code, const void* in, size_t inSize, void* out,
                   size_t outSize, size_t* information) {
                return host->deviceIoControl(target, code, in, inSize, out, outSize,
                                             information);
            },
            file);
    }

    // A client with its own file on the host, logging what it receives.
    struct Client {
        ComPtr<IWDFFile> file;
        std::unique_ptr<standin::SensorClient> sensor;
        std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    };

    Client& addClient() {
        auto client = std::make_unique<Client>();
        EXPECT_EQ(host->createFile(client->file), S_OK);
        client->sensor = clientOn(*host, client->file.get());
        std::shared_ptr<EventLog> log = client->log;
        EXPECT_EQ(client->sensor->setEventCallback(
                      [log](const standin::SensorEvent& event) { log->add(event); }),
                  S_OK);
        clients.push_back(std::move(client));
        return *clients.back();
    }

    static std::vector<standin::SensorEvent> awaitEvent(
        Client& client, const std::function<bool(const standin::SensorEvent&)>& until) {
        return client.log->takeUntil(until);
    }

    static bool isState(const standin::SensorEvent& event, SensorState state) {
        return event.kind == standin::SensorEvent::Kind::stateChanged && event.state == state;
    }

    static double doubleOf(IPortableDeviceValues* values, REFPROPERTYKEY key) {
        torven::PropVariant value;
        if (values == nullptr || FAILED(values->GetValue(key, value.put())) ||
            value->vt != VT_R8) {
            return -1.0;
        }
        return value->dblVal;
    }

    static void gate(void* context) {
        auto* test = static_cast<DriverHostTest*>(context);
        std::unique_lock<std::mutex> hold(test->gateLock);
        test->gateChanged.wait(hold, [test] { return test->gateOpen; });
    }

    fs::path folder;
    HMODULE helper = nullptr;
    LocationHelperSetDeliveryHookFn setHook = nullptr;
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool gateOpen = true;
    std::unique_ptr<standin::FrameworkHost> host;
    std::vector<std::unique_ptr<Client>> clients;
};

}  // namespace drivertest
