// A sensor as hardware preparation leaves it, for the sensor core's tests: created,
// and initialised against a framework device of its own whose property store lives
// in a temporary folder, with the stand-in position library installed under a
// temporary system folder.
#pragma once

#include "ComTestSupport.h"

#include "driver/ModuleLock.h"
#include "sensor/LocationSensor.h"

#include <platform/PropVariant.h>
#include <platform/SetupApi.h>
#include <standin/DeviceInterfaces.h>
#include <standin/FrameworkHost.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace sensortest {

namespace fs = std::filesystem;

// The NMEA function of a composite USB modem, as the framework hands it over.
const std::wstring instanceId = L"USB\\VID_1234&PID_5678&MI_02\\6&1A2B3C&0&0002";
const std::wstring loweredInstanceId = L"usb\\vid_1234&pid_5678&mi_02\\6&1a2b3c&0&0002";

// The modem's network adapter (function 0) and its NMEA serial port (function 2).
const std::wstring adapterPath =
    L"\\\\?\\usb#vid_1234&pid_5678&mi_00#6&1a2b3c&0&0000#"
    L"{ad498944-762f-11d0-8dcb-00c04fc3358c}\\{5b1e0c7a-3d2f-4c61-9a8e-0f4b6d2c9e17}";
const std::wstring nmeaPortPath =
    L"\\\\?\\usb#vid_1234&pid_5678&mi_02#6&1a2b3c&0&0002#"
    L"{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
const std::wstring nmeaPortName = L"Torven Modem NMEA Port (COM7)";

inline standin::DeviceInterface modemAdapter() {
    return {GUID_NDIS_LAN_CLASS, adapterPath, true, L"Torven Modem WWAN Adapter"};
}
inline standin::DeviceInterface modemNmeaPort() {
    return {GUID_DEVINTERFACE_COMPORT, nmeaPortPath, true, nmeaPortName};
}

inline std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Each test gives back every object, handle and module lock it took.
class SensorTest : public comtest::InApartment {
protected:
    void SetUp() override {
        comtest::InApartment::SetUp();
        moduleLocksBefore = torven::moduleLockCount();
        char pattern[] = "/tmp/torven-sensor-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        const fs::path umdf = folder / "system" / "drivers" / "UMDF";
        fs::create_directories(umdf);
        fs::copy_file(TORVEN_LOCATION_HELPER, umdf / "LocationHelper.dll");
        setenv("TORVEN_SYSTEM_FOLDER", (folder / "system").c_str(), 1);
        standin::setDeviceInterfaces({modemAdapter(), modemNmeaPort()});
        ASSERT_EQ(standin::createDetachedDevice(deviceOptions(), device), S_OK);
    }

    void TearDown() override {
        sensor = nullptr;
        device = nullptr;
        EXPECT_EQ(torven::LocationSensor::instance(), nullptr) << "the sensor outlived its test";
        EXPECT_EQ(torven::moduleLockCount(), moduleLocksBefore) << "a module lock was kept";
        standin::clearDeviceInterfaces();
        unsetenv("TORVEN_SYSTEM_FOLDER");
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        comtest::InApartment::TearDown();
    }

    standin::FrameworkHostOptions deviceOptions() const {
        standin::FrameworkHostOptions options;
        options.instanceId = instanceId;
        options.propertyStoreFolder = (folder / "stores").wstring();
        return options;
    }

    // Creates the sensor and initialises it as hardware preparation does.
    void makeSensor() {
        ASSERT_EQ(torven::LocationSensor::create(sensor), S_OK);
        ASSERT_EQ(sensor->initialize(instanceId, device.get()), S_OK);
    }

    // The whole data-field store, as a data report carries it.
    torven::ComPtr<IPortableDeviceValues> report() {
        torven::ComPtr<IPortableDeviceValues> values = create<IPortableDeviceValues>(
            CLSID_PortableDeviceValues);
        EXPECT_EQ(sensor->fillDataReport(values.get()), S_OK);
        return values;
    }

    fs::path folder;
    torven::ComPtr<IWDFDevice> device;
    torven::ComPtr<torven::LocationSensor> sensor;

private:
    LONG moduleLocksBefore = 0;
};

}  // namespace sensortest
