// The sensor object itself: what a new one holds, the process-wide pointer, what its
// destruction gives back, and how its initialisation fails.
#include "SensorFixture.h"

#include "AllocationFaults.h"
#include "driver/ModuleLock.h"
#include "sensor/SentenceCallback.h"

#include <standin/Faults.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <utility>

namespace torven {
namespace {

using sensortest::SensorTest;
namespace fs = std::filesystem;

using LocationSensorObject = SensorTest;
using LocationSensorInitialize = SensorTest;

// What the device's property store holds under the sensor's name: its text, "absent"
// when there is none, or what else it is.
std::wstring identityRecord(IWDFDevice* device) {
    ComPtr<IWDFNamedPropertyStore> store;
    EXPECT_EQ(device->RetrieveDevicePropertyStore(nullptr, WdfPropertyStoreCreateIfMissing,
                                                  store.put(), nullptr),
              S_OK);
    if (!store) {
        return L"no store";
    }
    PropVariant value;
    const HRESULT read = store->GetNamedValue(sensorObjectId, value.put());
    if (read == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        return L"absent";
    }
    if (FAILED(read)) {
        return L"unreadable";
    }
    return value->vt == VT_LPWSTR ? value->pwszVal : L"not a string";
}

TEST_F(LocationSensorObject, StartsEmptyWithNoDataAndNoContainers) {
    ASSERT_EQ(LocationSensor::create(sensor), S_OK);
    ASSERT_TRUE(sensor);
    EXPECT_EQ(LocationSensor::instance(), sensor.get());
    const LocationSensor::Snapshot seen = sensor->snapshot();
    EXPECT_EQ(seen.clientCount, 0u);
    EXPECT_EQ(seen.subscriberCount, 0u);
    EXPECT_TRUE(seen.portName.empty());
    EXPECT_TRUE(seen.portFriendlyName.empty());
    EXPECT_TRUE(seen.deviceInstanceId.empty());
    EXPECT_EQ(seen.currentState, SENSOR_STATE_NO_DATA);
    EXPECT_TRUE(isNoValue(seen.lastReportedLatitude));
    EXPECT_TRUE(isNoValue(seen.lastReportedLongitude));
    EXPECT_TRUE(isNoValue(seen.lastReportedErrorRadius));
    EXPECT_FALSE(seen.hasContainers);
}

TEST_F(LocationSensorObject, InitialisesWithEveryKeyAndAPersistentId) {
    makeSensor();
    const LocationSensor::Snapshot seen = sensor->snapshot();
    EXPECT_TRUE(seen.hasContainers);
    EXPECT_EQ(seen.deviceInstanceId, sensortest::loweredInstanceId);
    PropVariant id;
    ASSERT_EQ(sensor->getPropertyValue(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, id.put()), S_OK);
    EXPECT_EQ(id->vt, VT_CLSID);
    ComPtr<IPortableDeviceValues> fields = report();
    DWORD count = 0;
    ASSERT_EQ(fields->GetCount(&count), S_OK);
    EXPECT_EQ(count, 16u);
}

TEST_F(LocationSensorObject, ThePointerAndAModuleLockLastAsLongAsTheSensor) {
    const LONG locks = moduleLockCount();
    ASSERT_EQ(LocationSensor::create(sensor), S_OK);
    EXPECT_EQ(LocationSensor::instance(), sensor.get());
    EXPECT_EQ(moduleLockCount(), locks + 1);

    sensor = nullptr;
    EXPECT_EQ(LocationSensor::instance(), nullptr);
    EXPECT_EQ(moduleLockCount(), locks);
}

TEST_F(LocationSensorObject, AnOlderSensorGoingLeavesTheNewerOnesPointer) {
    ComPtr<LocationSensor> older;
    ASSERT_EQ(LocationSensor::create(older), S_OK);
    ASSERT_EQ(LocationSensor::create(sensor), S_OK);
    EXPECT_EQ(LocationSensor::instance(), sensor.get());
    older = nullptr;
    EXPECT_EQ(LocationSensor::instance(), sensor.get());
}

TEST_F(LocationSensorObject, AFailedCreationLeavesNoPointer) {
    // A sensor already there, so that a pointer left unchanged would show.
    ComPtr<LocationSensor> earlier;
    ASSERT_EQ(LocationSensor::create(earlier), S_OK);
    const LONG locks = moduleLockCount();

    torven::testing::failAllocation(1);
    EXPECT_EQ(LocationSensor::create(sensor), E_OUTOFMEMORY);
    EXPECT_TRUE(torven::testing::disarmAllocationFailure());
    EXPECT_FALSE(sensor);
    EXPECT_EQ(LocationSensor::instance(), nullptr);
    EXPECT_EQ(moduleLockCount(), locks);
}

TEST_F(LocationSensorInitialize, RefusedWithoutAnIdentifierOrADevice) {
    const struct {
        const char* legend;
        std::wstring instanceId;
        bool withDevice;
    } cases[] = {
        {"an empty instance identifier", L"", true},
        {"no device", sensortest::instanceId, false},
        {"neither", L"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_EQ(LocationSensor::create(sensor), S_OK);
        // A load fault armed for the refused call is still there for the next call
        // unless the refused call tried to load the library.
        standin::failLoadLibrary(1);
        EXPECT_EQ(sensor->initialize(c.instanceId, c.withDevice ? device.get() : nullptr),
                  E_UNEXPECTED);
        const LocationSensor::Snapshot seen = sensor->snapshot();
        EXPECT_TRUE(seen.deviceInstanceId.empty());
        EXPECT_FALSE(seen.hasContainers);
        EXPECT_EQ(sensor->initialize(sensortest::instanceId, device.get()), E_UNEXPECTED)
            << "the refused call loaded the library";
        standin::failLoadLibrary(0);
        EXPECT_EQ(sensor->initialize(sensortest::instanceId, device.get()), S_OK);
    }
}

TEST_F(LocationSensorInitialize, WithoutThePositionLibraryNothingIsKept) {
    const fs::path library = folder / "system" / "drivers" / "UMDF" / "LocationHelper.dll";
    const std::string systemFolder = (folder / "system").string();
    const std::string elsewhere = (folder / "elsewhere").string();
    const struct {
        const char* legend;
        std::function<void()> breakIt;
    } cases[] = {
        {"its file is missing", [&] { fs::remove(library); }},
        {"the system folder is another one",
         [&] { setenv("TORVEN_SYSTEM_FOLDER", elsewhere.c_str(), 1); }},
        {"an entry point is missing", [] { standin::failGetProcAddress(1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_EQ(LocationSensor::create(sensor), S_OK);
        c.breakIt();
        EXPECT_EQ(sensor->initialize(sensortest::instanceId, device.get()), E_UNEXPECTED);
        standin::failGetProcAddress(0);
        setenv("TORVEN_SYSTEM_FOLDER", systemFolder.c_str(), 1);
        fs::copy_file(TORVEN_LOCATION_HELPER, library, fs::copy_options::overwrite_existing);

        const LocationSensor::Snapshot seen = sensor->snapshot();
        EXPECT_TRUE(seen.deviceInstanceId.empty());
        EXPECT_FALSE(seen.hasContainers);
        EXPECT_EQ(identityRecord(device.get()), L"absent") << "an identifier was made";
    }
}

// The identity record of a device whose property store lives in memory.
struct MemoryRecord {
    bool present = false;
    std::wstring text;
};

// A property store that keeps the sensor's record in memory and answers E_OUTOFMEMORY
// when an allocation fails, as the framework's store does. The stand-in's file-backed
// store cannot stand in here: an allocation failing inside it ends the program.
class MemoryStore final : public ComObject<MemoryStore, IWDFNamedPropertyStore> {
public:
    static inline std::atomic<long> live{0};

    explicit MemoryStore(MemoryRecord& kept) noexcept : record(kept) { ++live; }
    ~MemoryStore() override { --live; }

    STDMETHODIMP GetNamedValue(LPCWSTR name, PROPVARIANT* value) override {
        if (value == nullptr || name == nullptr) {
            return E_POINTER;
        }
        PropVariantInit(value);
        if (std::wcscmp(name, sensorObjectId) != 0 || !record.present) {
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        const size_t bytes = (record.text.size() + 1) * sizeof(WCHAR);
        value->pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (value->pwszVal == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(value->pwszVal, record.text.c_str(), bytes);
        value->vt = VT_LPWSTR;
        return S_OK;
    }
    // Only the sensor's record, and only as a string.
    STDMETHODIMP SetNamedValue(LPCWSTR name, const PROPVARIANT* value) override {
        if (value == nullptr || name == nullptr) {
            return E_POINTER;
        }
        if (std::wcscmp(name, sensorObjectId) != 0 || value->vt != VT_LPWSTR ||
            value->pwszVal == nullptr) {
            return E_INVALIDARG;
        }
        try {
            record.text = value->pwszVal;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        record.present = true;
        return S_OK;
    }
    STDMETHODIMP GetNameCount(DWORD* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = record.present ? 1 : 0;
        return S_OK;
    }
    STDMETHODIMP GetNameAt(DWORD, PWSTR* name) override {
        if (name != nullptr) {
            *name = nullptr;
        }
        return E_NOTIMPL;
    }

private:
    MemoryRecord& record;
};

// A device with nothing but that store.
class DeviceWithMemoryStore final : public ComObject<DeviceWithMemoryStore, IWDFDevice> {
public:
    explicit DeviceWithMemoryStore(MemoryRecord& kept) noexcept : record(kept) {}

    STDMETHODIMP DeleteWdfObject() override { return E_NOTIMPL; }
    STDMETHODIMP RetrieveDeviceInstanceId(LPWSTR, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP RetrieveDevicePropertyStore(LPCWSTR, WDF_PROPERTY_STORE_RETRIEVE_FLAGS,
                                             IWDFNamedPropertyStore** store,
                                             WDF_PROPERTY_STORE_DISPOSITION*) override {
        if (store == nullptr) {
            return E_POINTER;
        }
        ComPtr<IWDFNamedPropertyStore> made(newComObject<MemoryStore>(record));
        *store = made.detach();
        return *store != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP CreateIoQueue(IUnknown*, BOOL, WDF_IO_QUEUE_DISPATCH_TYPE, BOOL, BOOL,
                               IWDFIoQueue** queue) override {
        if (queue != nullptr) {
            *queue = nullptr;
        }
        return E_NOTIMPL;
    }
    STDMETHODIMP_(void) GetDefaultIoQueue(IWDFIoQueue** queue) override {
        if (queue != nullptr) {
            *queue = nullptr;
        }
    }

private:
    MemoryRecord& record;
};

// Each allocation in turn fails, until one run of initialize makes all of them. Once
// an identifier has been stored, no later run may change it.
TEST_F(LocationSensorInitialize, EveryAllocationFailingInTurnFailsCleanly) {
    MemoryRecord record;
    const ComPtr<IWDFDevice> withRecord(newComObject<DeviceWithMemoryStore>(record));
    ASSERT_TRUE(withRecord);
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        const standin::Outstanding before = standin::outstanding();
        const MemoryRecord recordBefore = record;
        ASSERT_EQ(LocationSensor::create(sensor), S_OK);

        torven::testing::failAllocation(nth);
        const HRESULT result = sensor->initialize(sensortest::instanceId, withRecord.get());
        const bool struck = torven::testing::disarmAllocationFailure();

        const LocationSensor::Snapshot seen = sensor->snapshot();
        EXPECT_EQ(seen.hasContainers, SUCCEEDED(result)) << std::hex << result;
        if (SUCCEEDED(result)) {
            EXPECT_EQ(seen.deviceInstanceId, sensortest::loweredInstanceId);
            PropVariant id;
            EXPECT_EQ(sensor->getPropertyValue(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, id.put()),
                      S_OK);
            EXPECT_EQ(id->vt, VT_CLSID);
        }
        if (recordBefore.present) {
            EXPECT_TRUE(record.present && record.text == recordBefore.text)
                << "the identity changed";
        }
        sensor = nullptr;
        EXPECT_EQ(LocationSensor::instance(), nullptr);
        EXPECT_EQ(MemoryStore::live.load(), 0) << "the property store was kept";
        EXPECT_EQ(standin::outstanding(), before) << "something was not given back";
        if (!struck) {
            EXPECT_EQ(result, S_OK) << "with every allocation made";
            break;
        }
        ASSERT_LT(nth, 5000);
    }
    EXPECT_TRUE(record.present);
}

}  // namespace
}  // namespace torven
