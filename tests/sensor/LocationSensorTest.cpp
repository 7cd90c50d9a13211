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
    // The store is opened with create-if-missing, so a device that never had one still gives a
    // store, and the lookup below then reports the record as absent.
    ComPtr<IWDFNamedPropertyStore> store;
    EXPECT_EQ(device->RetrieveDevicePropertyStore(nullptr, WdfPropertyStoreCreateIfMissing,
                                                  store.put(), nullptr),
              S_OK);
    if (!store) {
        return L"no store";
    }
    PropVariant value;
    const HRESULT read = store->GetNamedValue(sensorObjectId, value.put());
    // Only a missing name counts as absent. Another read failure gets its own text, so a store
    // that cannot be read does not pass where a test expects no record.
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
    // Creation alone sets the pointer. initialize has not run yet, which is why the state is still
    // no data and the containers are missing below.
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
    // The count is exact, so a field added to or dropped from the report of a newly initialised
    // sensor must be matched here.
    EXPECT_EQ(count, 16u);
}

TEST_F(LocationSensorObject, ThePointerAndAModuleLockLastAsLongAsTheSensor) {
    // The lock count is compared with a baseline, not with zero, since other objects in the
    // process may hold locks too.
    const LONG locks = moduleLockCount();
    ASSERT_EQ(LocationSensor::create(sensor), S_OK);
    EXPECT_EQ(LocationSensor::instance(), sensor.get());
    EXPECT_EQ(moduleLockCount(), locks + 1);

    // This drops the last reference, so the destructor runs here and has given back the pointer
    // and the lock before the next line.
    sensor = nullptr;
    EXPECT_EQ(LocationSensor::instance(), nullptr);
    EXPECT_EQ(moduleLockCount(), locks);
}

TEST_F(LocationSensorObject, AnOlderSensorGoingLeavesTheNewerOnesPointer) {
    ComPtr<LocationSensor> older;
    ASSERT_EQ(LocationSensor::create(older), S_OK);
    ASSERT_EQ(LocationSensor::create(sensor), S_OK);
    EXPECT_EQ(LocationSensor::instance(), sensor.get());
    // The pointer names the newer sensor by now. The older one's destruction may clear it only
    // while it names that older sensor; clearing it regardless would give null below.
    older = nullptr;
    EXPECT_EQ(LocationSensor::instance(), sensor.get());
}

// Each allocation of the creation failing in turn: the object's own and those of
// its members.
TEST_F(LocationSensorObject, AFailedCreationLeavesNoPointer) {
    // A sensor already there, so that a pointer left unchanged would show.
    ComPtr<LocationSensor> earlier;
    ASSERT_EQ(LocationSensor::create(earlier), S_OK);
    // The baseline includes the earlier sensor's lock, so a failed creation has to come back to
    // exactly this count.
    const LONG locks = moduleLockCount();

    long nth = 1;
    for (;; ++nth) {
        SCOPED_TRACE(nth);
        torven::testing::failAllocation(nth);
        const HRESULT result = LocationSensor::create(sensor);
        // Disarming tells whether the armed allocation was reached. If it was not, creation makes
        // fewer than nth allocations, so this run was undisturbed and must have succeeded.
        if (!torven::testing::disarmAllocationFailure()) {
            EXPECT_EQ(result, S_OK);
            break;
        }
        EXPECT_EQ(result, E_OUTOFMEMORY);
        EXPECT_FALSE(sensor);
        // The pointer is null although the earlier sensor is still alive: a failed creation does
        // not put the earlier pointer back.
        EXPECT_EQ(LocationSensor::instance(), nullptr);
        EXPECT_EQ(moduleLockCount(), locks);
        ASSERT_LT(nth, 100) << "creation never succeeds";
    }
    // The loop ends one past the number of allocations. With three of them, passes 1 to 3 fail and
    // nth stops at 4, so a value above 2 means at least two allocations.
    EXPECT_GT(nth, 2) << "the members allocate too";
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
        // Each case gets a new sensor, because the previous one ends its case initialised.
        ASSERT_EQ(LocationSensor::create(sensor), S_OK);
        // A load fault armed for the refused call is still there for the next call
        // unless the refused call tried to load the library.
        standin::failLoadLibrary(1);
        EXPECT_EQ(sensor->initialize(c.instanceId, c.withDevice ? device.get() : nullptr),
                  E_UNEXPECTED);
        const LocationSensor::Snapshot seen = sensor->snapshot();
        EXPECT_TRUE(seen.deviceInstanceId.empty());
        EXPECT_FALSE(seen.hasContainers);
        // The arguments are valid this time, so only the load fault that is still armed can make
        // the call fail. Had the refused call used the fault up, this one would return S_OK.
        EXPECT_EQ(sensor->initialize(sensortest::instanceId, device.get()), E_UNEXPECTED)
            << "the refused call loaded the library";
        standin::failLoadLibrary(0);
        // The same object succeeds after two failures, so a failed initialize must leave nothing
        // behind that blocks a later one.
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
        // All three breakages are undone whichever one was applied, so the next case starts with a
        // working library. Overwriting lets the copy succeed whether or not the file was removed.
        standin::failGetProcAddress(0);
        setenv("TORVEN_SYSTEM_FOLDER", systemFolder.c_str(), 1);
        fs::copy_file(TORVEN_LOCATION_HELPER, library, fs::copy_options::overwrite_existing);

        const LocationSensor::Snapshot seen = sensor->snapshot();
        EXPECT_TRUE(seen.deviceInstanceId.empty());
        EXPECT_FALSE(seen.hasContainers);
        // The library has to be loaded and its entry points found before an identifier is stored;
        // the other order would leave a record here.
        EXPECT_EQ(identityRecord(device.get()), L"absent") << "an identifier was made";
    }
}

// Each allocation in turn fails, until one run of initialize makes all of them. Once
// an identifier has been stored, no later run may change it.
TEST_F(LocationSensorInitialize, EveryAllocationFailingInTurnFailsCleanly) {
    GUID reported{};
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        const std::wstring recordBefore = identityRecord(device.get());
        // Taken before creation and compared after the sensor is released, so it covers what both
        // create and initialize acquire.
        const standin::Outstanding before = standin::outstanding();
        ASSERT_EQ(LocationSensor::create(sensor), S_OK);

        // Armed only after create has returned, so nth counts the allocations of initialize alone.
        torven::testing::failAllocation(nth);
        const HRESULT result = sensor->initialize(sensortest::instanceId, device.get());
        const bool struck = torven::testing::disarmAllocationFailure();

        const LocationSensor::Snapshot seen = sensor->snapshot();
        // The containers must exist exactly when the call succeeds. A struck allocation does not
        // have to make it fail, so the check follows the result and not the fault.
        EXPECT_EQ(seen.hasContainers, SUCCEEDED(result)) << std::hex << result;
        if (SUCCEEDED(result)) {
            EXPECT_EQ(seen.deviceInstanceId, sensortest::loweredInstanceId);
            PropVariant id;
            EXPECT_EQ(sensor->getPropertyValue(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, id.put()),
                      S_OK);
            ASSERT_EQ(id->vt, VT_CLSID);
            reported = *id->puuid;
        }
        sensor = nullptr;
        EXPECT_EQ(LocationSensor::instance(), nullptr);
        EXPECT_EQ(standin::outstanding(), before) << "something was not given back";
        const std::wstring recordAfter = identityRecord(device.get());
        // The device outlives the sensors, so a pass that fails after storing the identifier
        // leaves it for the next. From then on each pass must reuse that record.
        if (recordBefore != L"absent") {
            EXPECT_EQ(recordAfter, recordBefore) << "the identity changed";
        }
        if (!struck) {
            EXPECT_EQ(result, S_OK) << "with every allocation made";
            break;
        }
        ASSERT_LT(nth, 5000);
    }
    // The device's store keeps the identifier the sensor reported.
    GUID kept{};
    // The stored text is parsed back to a GUID, so the comparison with the reported one does not
    // depend on letter case.
    EXPECT_EQ(CLSIDFromString(identityRecord(device.get()).c_str(), &kept), S_OK);
    EXPECT_EQ(kept, reported);
}

}  // namespace
}  // namespace torven
