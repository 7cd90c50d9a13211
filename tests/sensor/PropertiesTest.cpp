// The sensor's eleven properties: their values after initialisation, the persistent
// identifier kept in the device's property store, the containers they live in, and
// the two names port discovery contributes when the properties are listed.
#include "SensorFixture.h"

#include "driver/Tracing.h"
#include "sensor/DataFieldCatalogue.h"
#include "sensor/PropertyCatalogue.h"

#include <standin/Faults.h>
#include <standin/TraceControl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <initializer_list>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace torven {
namespace {

using sensortest::narrow;

const PROPERTYKEY& friendlyNameKey = SENSOR_PROPERTY_FRIENDLY_NAME;

// Win32 errors the stand-in's property store answers for injected faults.
constexpr HRESULT writeFault = HRESULT_FROM_WIN32(29);  // ERROR_WRITE_FAULT
constexpr HRESULT readFault = HRESULT_FROM_WIN32(30);   // ERROR_READ_FAULT
constexpr HRESULT valueAbsent = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// The modem's diagnostics function: a serial port of the same device, not the NMEA one.
const std::wstring diagnosticsPortPath =
    L"\\\\?\\usb#vid_1234&pid_5678&mi_03#6&1a2b3c&0&0003#"
    L"{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

std::string guidText(const GUID& guid) {
    WCHAR text[39] = {};
    StringFromGUID2(guid, text, 39);
    return narrow(text);
}

// A variant as a failure message shows it.
std::string shown(const PROPVARIANT& value) {
    switch (value.vt) {
        case VT_EMPTY:
            return "empty";
        case VT_LPWSTR:
            return value.pwszVal == nullptr ? "string null"
                                            : "string \"" + narrow(value.pwszVal) + "\"";
        case VT_UI4:
            return "ui4 " + std::to_string(value.ulVal);
        case VT_CLSID:
            return value.puuid == nullptr ? "guid null" : "guid " + guidText(*value.puuid);
        default:
            return "vt " + std::to_string(value.vt);
    }
}

std::string hex(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

void setString(PropVariant& value, const std::wstring& text) {
    PROPVARIANT* slot = value.put();
    const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    slot->pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    ASSERT_NE(slot->pwszVal, nullptr);
    std::memcpy(slot->pwszVal, text.c_str(), bytes);
    slot->vt = VT_LPWSTR;
}

// A sensor-unit message: its number and, where its one argument is a 32-bit number,
// that number (0 otherwise).
using Message = std::pair<USHORT, LONG>;

// Every test traces at the information level, so that the messages of the port
// lookups show which of them ran.
class SensorProperties : public sensortest::SensorTest {
protected:
    void SetUp() override {
        SensorTest::SetUp();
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
        SensorTest::TearDown();
    }

    // A new sensor, initialised against on (the fixture's device when null); the
    // answer of initialize.
    HRESULT start(IWDFDevice* on = nullptr,
                  const std::wstring& instance = sensortest::instanceId) {
        sensor = nullptr;
        const HRESULT created = LocationSensor::create(sensor);
        EXPECT_EQ(created, S_OK);
        if (FAILED(created)) {
            return created;
        }
        return sensor->initialize(instance, on != nullptr ? on : device.get());
    }

    // A device node of the same identifier whose property store is kept apart from the
    // fixture's, so that each case of a table starts from an empty store.
    ComPtr<IWDFDevice> deviceWithOwnStore(const std::string& name) {
        standin::FrameworkHostOptions options = deviceOptions();
        options.propertyStoreFolder = (folder / ("stores-" + name)).wstring();
        ComPtr<IWDFDevice> made;
        EXPECT_EQ(standin::createDetachedDevice(options, made), S_OK);
        return made;
    }

    static ComPtr<IWDFNamedPropertyStore> storeOf(IWDFDevice* on) {
        ComPtr<IWDFNamedPropertyStore> store;
        EXPECT_EQ(on->RetrieveDevicePropertyStore(nullptr, WdfPropertyStoreCreateIfMissing,
                                                  store.put(), nullptr),
                  S_OK);
        return store;
    }

    // What the device's store holds under the sensor's name: "absent" when nothing.
    static std::string recordOn(IWDFDevice* on) {
        ComPtr<IWDFNamedPropertyStore> store = storeOf(on);
        if (!store) {
            return "no store";
        }
        PropVariant value;
        const HRESULT read = store->GetNamedValue(sensorObjectId, value.put());
        if (read == valueAbsent) {
            return "absent";
        }
        return SUCCEEDED(read) ? shown(*value) : "read failed " + hex(read);
    }

    static void writeRecord(IWDFDevice* on, const PropVariant& value) {
        ComPtr<IWDFNamedPropertyStore> store = storeOf(on);
        ASSERT_TRUE(store);
        ASSERT_EQ(store->SetNamedValue(sensorObjectId, value.get()), S_OK);
    }

    std::string valueOf(REFPROPERTYKEY key) {
        PropVariant value;
        const HRESULT read = sensor->getPropertyValue(key, value.put());
        return SUCCEEDED(read) ? shown(*value) : "read failed " + hex(read);
    }

    GUID reportedId() {
        PropVariant value;
        EXPECT_EQ(sensor->getPropertyValue(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, value.put()),
                  S_OK);
        EXPECT_EQ(value->vt, VT_CLSID);
        return value->vt == VT_CLSID && value->puuid != nullptr ? *value->puuid : GUID_NULL;
    }

    HRESULT listProperties() {
        ComPtr<IPortableDeviceKeyCollection> keys;
        const HRESULT listed = sensor->getSupportedPropertyKeys(keys.put());
        EXPECT_EQ(SUCCEEDED(listed), keys != nullptr);
        return listed;
    }

    // No container answers any more, and every stand-in object made since objectsBefore
    // was counted has been given back.
    void expectNoContainers(long objectsBefore) {
        EXPECT_FALSE(sensor->snapshot().hasContainers);
        PropVariant value;
        EXPECT_EQ(sensor->getPropertyValue(friendlyNameKey, value.put()), E_UNEXPECTED);
        EXPECT_EQ(sensor->setDataFieldValue(SENSOR_DATA_TYPE_LATITUDE_DEGREES, value.get()),
                  E_UNEXPECTED);
        ComPtr<IPortableDeviceKeyCollection> keys;
        EXPECT_EQ(sensor->getSupportedPropertyKeys(keys.put()), E_UNEXPECTED);
        EXPECT_EQ(standin::outstanding().objects, objectsBefore) << "a container was kept";
        ComPtr<IPortableDeviceValues> report =
            create<IPortableDeviceValues>(CLSID_PortableDeviceValues);
        EXPECT_EQ(sensor->fillDataReport(report.get()), E_UNEXPECTED);
    }

    static void dropMessages() { standin::takeTraceRecords(); }

    // The sensor unit's messages with these numbers written since the last look, in
    // the order written; the others are dropped.
    static std::vector<Message> messagesAmong(std::initializer_list<USHORT> numbers) {
        std::vector<Message> taken;
        for (const standin::TraceRecord& record : standin::takeTraceRecords()) {
            if (record.messageGuid != traceMessageGuid(TraceUnit::Sensor) ||
                std::find(numbers.begin(), numbers.end(), record.messageNumber) ==
                    numbers.end()) {
                continue;
            }
            LONG argument = 0;
            if (record.arguments.size() == 1 && record.arguments[0].size() == sizeof(LONG)) {
                std::memcpy(&argument, record.arguments[0].data(), sizeof argument);
            }
            taken.emplace_back(record.messageNumber, argument);
        }
        return taken;
    }
};

using PropertiesAtStart = SensorProperties;
using PersistentId = SensorProperties;
using SensorContainers = SensorProperties;
using FriendlyName = SensorProperties;
using PropertyListing = SensorProperties;
using PortNames = SensorProperties;

// ---- After initialisation ----

TEST_F(PropertiesAtStart, EveryPropertyHoldsItsInitialValue) {
    makeSensor();
    const struct {
        const char* legend;
        const PROPERTYKEY* key;
        std::string value;
    } cases[] = {
        {"friendly name", &SENSOR_PROPERTY_FRIENDLY_NAME,
         "string \"Marrowen Torven HS-USB NMEA\""},
        {"desired accuracy: the default", &SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY, "ui4 0"},
        {"manufacturer", &SENSOR_PROPERTY_MANUFACTURER, "string \"Marrowen Incorporated\""},
        {"serial number: the instance identifier in lower case",
         &SENSOR_PROPERTY_SERIAL_NUMBER, "string \"" + narrow(sensortest::loweredInstanceId) + "\""},
        {"minimum report interval in milliseconds", &SENSOR_PROPERTY_MIN_REPORT_INTERVAL,
         "ui4 100"},
        {"model", &SENSOR_PROPERTY_MODEL, "string \"88\""},
        {"state: no data", &SENSOR_PROPERTY_STATE, "ui4 2"},
        {"type: GPS", &SENSOR_PROPERTY_TYPE, "guid {ED4CA589-327A-4FF9-A560-91DA4B48275E}"},
        {"category: location", &WPD_FUNCTIONAL_OBJECT_CATEGORY,
         "guid {BFA794E4-F964-4FDB-90F6-51056BFE4B44}"},
        {"object id", &WPD_OBJECT_ID, "string \"TorvenLocation\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(valueOf(*c.key), c.value);
    }
    EXPECT_NE(reportedId(), GUID_NULL) << "the persistent identifier";
    EXPECT_EQ(sensor->snapshot().currentState, SENSOR_STATE_NO_DATA);
}

TEST_F(PropertiesAtStart, EveryDataFieldIsEmpty) {
    makeSensor();
    ComPtr<IPortableDeviceValues> fields = report();
    DWORD count = 0;
    ASSERT_EQ(fields->GetCount(&count), S_OK);
    EXPECT_EQ(count, dataFieldCount);
    for (std::size_t i = 0; i < dataFieldCount; ++i) {
        SCOPED_TRACE("data field " + std::to_string(i));
        PropVariant value;
        EXPECT_EQ(fields->GetValue(*DataFieldCatalogue[i].key, value.put()), S_OK);
        EXPECT_EQ(shown(*value), "empty");
    }
}

TEST_F(PropertiesAtStart, TheElevenKeysAreListedInCatalogueOrder) {
    makeSensor();
    const struct {
        const char* name;
        const PROPERTYKEY* key;
    } expected[] = {
        {"SENSOR_PROPERTY_FRIENDLY_NAME", &SENSOR_PROPERTY_FRIENDLY_NAME},
        {"SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY", &SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY},
        {"SENSOR_PROPERTY_MANUFACTURER", &SENSOR_PROPERTY_MANUFACTURER},
        {"SENSOR_PROPERTY_SERIAL_NUMBER", &SENSOR_PROPERTY_SERIAL_NUMBER},
        {"SENSOR_PROPERTY_MIN_REPORT_INTERVAL", &SENSOR_PROPERTY_MIN_REPORT_INTERVAL},
        {"SENSOR_PROPERTY_MODEL", &SENSOR_PROPERTY_MODEL},
        {"SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID", &SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID},
        {"SENSOR_PROPERTY_STATE", &SENSOR_PROPERTY_STATE},
        {"SENSOR_PROPERTY_TYPE", &SENSOR_PROPERTY_TYPE},
        {"WPD_FUNCTIONAL_OBJECT_CATEGORY", &WPD_FUNCTIONAL_OBJECT_CATEGORY},
        {"WPD_OBJECT_ID", &WPD_OBJECT_ID},
    };
    ComPtr<IPortableDeviceKeyCollection> keys;
    ASSERT_EQ(sensor->getSupportedPropertyKeys(keys.put()), S_OK);
    DWORD count = 0;
    ASSERT_EQ(keys->GetCount(&count), S_OK);
    ASSERT_EQ(count, std::size(expected));
    for (DWORD i = 0; i < count; ++i) {
        SCOPED_TRACE(std::to_string(i) + ": " + expected[i].name);
        PROPERTYKEY key{};
        ASSERT_EQ(keys->GetAt(i, &key), S_OK);
        EXPECT_TRUE(key == *expected[i].key);
    }
}

// ---- The persistent identifier ----

TEST_F(PersistentId, AFirstStartStoresTheIdentifierItReports) {
    ASSERT_EQ(recordOn(device.get()), "absent");
    makeSensor();
    ComPtr<IWDFNamedPropertyStore> store = storeOf(device.get());
    ASSERT_TRUE(store);
    PropVariant stored;
    ASSERT_EQ(store->GetNamedValue(sensorObjectId, stored.put()), S_OK);
    ASSERT_EQ(stored->vt, VT_LPWSTR);
    const std::string text = narrow(stored->pwszVal);
    const std::regex registryForm(
        "\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    EXPECT_TRUE(std::regex_match(text, registryForm)) << text;
    GUID parsed{};
    ASSERT_EQ(CLSIDFromString(stored->pwszVal, &parsed), S_OK);
    EXPECT_EQ(guidText(parsed), guidText(reportedId()));
}

TEST_F(PersistentId, TheSameDeviceNodeKeepsItsIdentifierAndAnotherGetsItsOwn) {
    makeSensor();
    const std::string first = guidText(reportedId());
    const std::wstring otherModem = L"USB\\VID_1234&PID_5678&MI_02\\6&99AA00&0&0002";
    const struct {
        const char* legend;
        bool newFrameworkDevice;
        std::wstring instanceId;
        bool sameIdentifier;
    } cases[] = {
        {"a new sensor on the same framework device", false, sensortest::instanceId, true},
        {"a new framework device for the same node", true, sensortest::instanceId, true},
        {"another device node", true, otherModem, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ComPtr<IWDFDevice> on = device;
        if (c.newFrameworkDevice) {
            standin::FrameworkHostOptions options = deviceOptions();
            options.instanceId = c.instanceId;
            ASSERT_EQ(standin::createDetachedDevice(options, on), S_OK);
        }
        ASSERT_EQ(start(on.get(), c.instanceId), S_OK);
        EXPECT_EQ(guidText(reportedId()) == first, c.sameIdentifier) << guidText(reportedId());
    }
}

TEST_F(PersistentId, AStoredRecordIsReadAsItIs) {
    const struct {
        const char* legend;
        std::wstring record;
        std::string reported;
    } cases[] = {
        {"as the driver writes it", L"{8E6C2F4A-1B2C-4D3E-8F90-A1B2C3D4E5F6}",
         "guid {8E6C2F4A-1B2C-4D3E-8F90-A1B2C3D4E5F6}"},
        {"in lower case, as a hand may have written it", L"{8e6c2f4a-1b2c-4d3e-8f90-a1b2c3d4e5f6}",
         "guid {8E6C2F4A-1B2C-4D3E-8F90-A1B2C3D4E5F6}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        PropVariant record;
        setString(record, c.record);
        writeRecord(device.get(), record);
        ASSERT_EQ(start(), S_OK);
        EXPECT_EQ(valueOf(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID), c.reported);
        EXPECT_EQ(recordOn(device.get()), shown(*record)) << "the record was rewritten";
    }
}

// A damaged record is never replaced: that would give the device a new identity.
TEST_F(PersistentId, ADamagedRecordFailsTheStartAndIsLeftAsItWas) {
    enum Kind { text, number, bytes };
    const struct {
        const char* legend;
        Kind kind;
        std::wstring text;
        HRESULT answer;
    } cases[] = {
        // What CLSIDFromString answers for a string not in registry form.
        {"not a GUID at all", text, L"not-a-guid", CO_E_CLASSSTRING},
        {"an empty string", text, L"", CO_E_CLASSSTRING},
        {"a GUID without its braces", text, L"8E6C2F4A-1B2C-4D3E-8F90-A1B2C3D4E5F6",
         CO_E_CLASSSTRING},
        {"a digit too many", text, L"{8E6C2F4A-1B2C-4D3E-8F90-A1B2C3D4E5F60}", CO_E_CLASSSTRING},
        {"a letter that is no hexadecimal digit", text,
         L"{8E6C2F4A-1B2C-4D3E-8F90-A1B2C3D4E5FG}", CO_E_CLASSSTRING},
        {"a number, not a string", number, L"", DISP_E_TYPEMISMATCH},
        {"the GUID's bytes, not its text", bytes, L"", DISP_E_TYPEMISMATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        PropVariant record;
        if (c.kind == text) {
            setString(record, c.text);
        } else if (c.kind == number) {
            PROPVARIANT* slot = record.put();
            slot->vt = VT_UI4;
            slot->ulVal = 7;
        } else {
            PROPVARIANT* slot = record.put();
            slot->vt = VT_BLOB;
            slot->blob.cbSize = sizeof(GUID);
            slot->blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(GUID)));
            ASSERT_NE(slot->blob.pBlobData, nullptr);
            std::memcpy(slot->blob.pBlobData, &SENSOR_TYPE_LOCATION_GPS, sizeof(GUID));
        }
        writeRecord(device.get(), record);
        const std::string before = recordOn(device.get());
        ASSERT_EQ(LocationSensor::create(sensor), S_OK);
        const long objects = standin::outstanding().objects;
        EXPECT_EQ(sensor->initialize(sensortest::instanceId, device.get()), c.answer);
        expectNoContainers(objects);
        EXPECT_EQ(recordOn(device.get()), before);
    }
}

// A store that cannot be read just now may still hold the identifier.
TEST_F(PersistentId, AReadFaultIsPassedBackAndMakesNoNewIdentifier) {
    const struct {
        const char* legend;
        bool recordStored;
    } cases[] = {
        {"no record stored yet", false},
        {"a record stored", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ComPtr<IWDFDevice> on = deviceWithOwnStore(c.legend);
        std::string identifier;
        if (c.recordStored) {
            ASSERT_EQ(start(on.get()), S_OK);
            identifier = guidText(reportedId());
        }
        const std::string before = recordOn(on.get());
        ASSERT_EQ(LocationSensor::create(sensor), S_OK);
        const long objects = standin::outstanding().objects;
        standin::failPropertyStoreRead(1);
        EXPECT_EQ(sensor->initialize(sensortest::instanceId, on.get()), readFault);
        standin::failPropertyStoreRead(0);
        expectNoContainers(objects);
        EXPECT_EQ(recordOn(on.get()), before);
        if (c.recordStored) {
            ASSERT_EQ(start(on.get()), S_OK);
            EXPECT_EQ(guidText(reportedId()), identifier) << "the next start";
        }
    }
}

TEST_F(PersistentId, AWriteFaultOnTheFirstStartLeavesNoRecord) {
    const struct {
        const char* legend;
        unsigned failingWrite;
    } cases[] = {
        {"making the store's file", 1},
        {"storing the identifier", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ComPtr<IWDFDevice> on = deviceWithOwnStore(c.legend);
        ASSERT_EQ(LocationSensor::create(sensor), S_OK);
        const long objects = standin::outstanding().objects;
        standin::failPropertyStoreWrite(c.failingWrite);
        EXPECT_EQ(sensor->initialize(sensortest::instanceId, on.get()), writeFault);
        standin::failPropertyStoreWrite(0);
        expectNoContainers(objects);
        EXPECT_EQ(recordOn(on.get()), "absent");
        ASSERT_EQ(start(on.get()), S_OK) << "the next start";
        EXPECT_EQ(recordOn(on.get()), "string \"" + guidText(reportedId()) + "\"");
    }
}

TEST_F(PersistentId, NothingIsLoadedWithoutADeviceOrContainers) {
    ASSERT_EQ(LocationSensor::create(sensor), S_OK);
    EXPECT_EQ(sensor->loadPersistentId(device.get()), E_UNEXPECTED) << "before the containers";
    EXPECT_EQ(recordOn(device.get()), "absent");

    makeSensor();
    const std::string identifier = valueOf(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID);
    EXPECT_EQ(sensor->loadPersistentId(nullptr), E_UNEXPECTED) << "no device";
    EXPECT_EQ(valueOf(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID), identifier);
}

// ---- The containers ----

TEST_F(SensorContainers, CreatingThemAgainChangesNothing) {
    makeSensor();
    ComPtr<IPortableDeviceKeyCollection> keys;
    ASSERT_EQ(sensor->getSupportedPropertyKeys(keys.put()), S_OK);
    const std::string identifier = valueOf(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID);
    const long objects = standin::outstanding().objects;

    EXPECT_EQ(sensor->createContainers(), E_UNEXPECTED);
    EXPECT_EQ(standin::outstanding().objects, objects) << "containers were made";
    ComPtr<IPortableDeviceKeyCollection> again;
    ASSERT_EQ(sensor->getSupportedPropertyKeys(again.put()), S_OK);
    EXPECT_EQ(again, keys);
    // New containers would have lost the identifier, which only initialisation writes.
    EXPECT_EQ(valueOf(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID), identifier);
}

TEST_F(SensorContainers, AFailedCreationLeavesNoneAndMakesNoIdentifier) {
    // Made in this order: supported properties, property values, supported data
    // fields, data-field values.
    const struct {
        const char* legend;
        const CLSID* container;
        unsigned nth;
    } cases[] = {
        {"the supported properties", &CLSID_PortableDeviceKeyCollection, 1},
        {"the property values", &CLSID_PortableDeviceValues, 1},
        {"the supported data fields", &CLSID_PortableDeviceKeyCollection, 2},
        {"the data-field values", &CLSID_PortableDeviceValues, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_EQ(LocationSensor::create(sensor), S_OK);
        const long objects = standin::outstanding().objects;
        standin::failCreateInstance(*c.container, c.nth);
        EXPECT_EQ(sensor->initialize(sensortest::instanceId, device.get()), E_OUTOFMEMORY);
        standin::failCreateInstance(*c.container, 0);
        expectNoContainers(objects);
        EXPECT_EQ(recordOn(device.get()), "absent");
    }
}

TEST_F(SensorContainers, AFailedFillLeavesNone) {
    // Each property and each data field is stored once while filling; a failure of
    // any of them must stop the filling. Later failures, of the initial values, are
    // not answered.
    unsigned firstAnswered = 0;
    for (unsigned nth = 1; firstAnswered == 0; ++nth) {
        SCOPED_TRACE("store " + std::to_string(nth));
        ASSERT_EQ(LocationSensor::create(sensor), S_OK);
        const long objects = standin::outstanding().objects;
        standin::failSetValue(nth);
        const HRESULT result = sensor->createContainers();
        standin::failSetValue(0);
        if (SUCCEEDED(result)) {
            firstAnswered = nth;
            EXPECT_TRUE(sensor->snapshot().hasContainers);
            break;
        }
        EXPECT_EQ(result, E_OUTOFMEMORY);
        expectNoContainers(objects);
        ASSERT_LT(nth, 100u);
    }
    EXPECT_EQ(firstAnswered, propertyCount + dataFieldCount + 1)
        << "a store whose failure the filling did not see, or one too many";
}

// ---- The friendly name ----

TEST_F(FriendlyName, TheSerialPortsNameReplacesTheDefaultAtTheFirstListing) {
    makeSensor();
    EXPECT_EQ(valueOf(friendlyNameKey), "string \"Marrowen Torven HS-USB NMEA\"");
    EXPECT_TRUE(sensor->snapshot().portFriendlyName.empty());

    ASSERT_EQ(listProperties(), S_OK);
    EXPECT_EQ(valueOf(friendlyNameKey), "string \"" + narrow(sensortest::nmeaPortName) + "\"");
    const LocationSensor::Snapshot seen = sensor->snapshot();
    EXPECT_EQ(seen.portFriendlyName, sensortest::nmeaPortName);
    EXPECT_EQ(seen.portName, sensortest::adapterPath);
}

TEST_F(FriendlyName, AFoundNameIsKeptForTheSensorsLife) {
    const GUID& port = GUID_DEVINTERFACE_COMPORT;
    const struct {
        const char* legend;
        std::vector<standin::DeviceInterface> later;
    } cases[] = {
        {"the port is gone", {sensortest::modemAdapter()}},
        {"the port is renamed",
         {sensortest::modemAdapter(), {port, sensortest::nmeaPortPath, true, L"Renamed (COM9)"}}},
        {"the port's device is no longer present",
         {sensortest::modemAdapter(),
          {port, sensortest::nmeaPortPath, false, sensortest::nmeaPortName}}},
        {"nothing registered", {}},
    };
    const std::string found = "string \"" + narrow(sensortest::nmeaPortName) + "\"";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        standin::setDeviceInterfaces({sensortest::modemAdapter(), sensortest::modemNmeaPort()});
        ASSERT_EQ(start(), S_OK);
        ASSERT_EQ(listProperties(), S_OK);
        ASSERT_EQ(valueOf(friendlyNameKey), found);

        standin::setDeviceInterfaces(c.later);
        dropMessages();
        EXPECT_EQ(listProperties(), S_OK);
        EXPECT_EQ(valueOf(friendlyNameKey), found);
        EXPECT_EQ(sensor->snapshot().portFriendlyName, sensortest::nmeaPortName);
        EXPECT_EQ(messagesAmong({63, 64, 65}), std::vector<Message>{}) << "the port was looked up";
    }
}

TEST_F(FriendlyName, TheDefaultStaysWhileNoPortIsFoundAndIsLookedUpAgain) {
    const GUID& port = GUID_DEVINTERFACE_COMPORT;
    const struct {
        const char* legend;
        std::vector<standin::DeviceInterface> table;
    } cases[] = {
        {"no serial port registered", {sensortest::modemAdapter()}},
        {"the port's device is not present",
         {sensortest::modemAdapter(),
          {port, sensortest::nmeaPortPath, false, sensortest::nmeaPortName}}},
        {"the port has no display name",
         {sensortest::modemAdapter(), {port, sensortest::nmeaPortPath, true, L""}}},
        {"only another function's port",
         {sensortest::modemAdapter(), {port, diagnosticsPortPath, true, L"Diagnostics (COM8)"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_EQ(start(), S_OK);
        standin::setDeviceInterfaces(c.table);
        EXPECT_EQ(listProperties(), S_OK);
        EXPECT_EQ(valueOf(friendlyNameKey), "string \"Marrowen Torven HS-USB NMEA\"");
        EXPECT_TRUE(sensor->snapshot().portFriendlyName.empty());

        standin::setDeviceInterfaces({sensortest::modemAdapter(), sensortest::modemNmeaPort()});
        EXPECT_EQ(listProperties(), S_OK);
        EXPECT_EQ(valueOf(friendlyNameKey),
                  "string \"" + narrow(sensortest::nmeaPortName) + "\"")
            << "the next listing";
    }
}

// ---- Listing the properties ----

TEST_F(PropertyListing, WithoutAMatchingAdapterOnlyTraces) {
    standin::setDeviceInterfaces({sensortest::modemNmeaPort()});
    makeSensor();
    dropMessages();
    EXPECT_EQ(listProperties(), S_OK);
    EXPECT_TRUE(sensor->snapshot().portName.empty());
    EXPECT_EQ(messagesAmong({66, 67}), (std::vector<Message>{{67, 0}, {66, E_FAIL}}));
    EXPECT_EQ(valueOf(friendlyNameKey), "string \"" + narrow(sensortest::nmeaPortName) + "\"")
        << "the port's name is still taken";
}

TEST_F(PropertyListing, RefusedWithoutAnOutputOrContainers) {
    const struct {
        const char* legend;
        bool initialised;
        bool withOutput;
    } cases[] = {
        {"no output", true, false},
        {"no containers", false, true},
        {"neither", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        if (c.initialised) {
            ASSERT_EQ(start(), S_OK);
        } else {
            ASSERT_EQ(LocationSensor::create(sensor), S_OK);
        }
        dropMessages();
        ComPtr<IPortableDeviceKeyCollection> keys;
        EXPECT_EQ(sensor->getSupportedPropertyKeys(c.withOutput ? keys.put() : nullptr),
                  E_UNEXPECTED);
        EXPECT_FALSE(keys);
        const LocationSensor::Snapshot seen = sensor->snapshot();
        EXPECT_TRUE(seen.portName.empty());
        EXPECT_TRUE(seen.portFriendlyName.empty());
        EXPECT_EQ(messagesAmong({60, 65}), std::vector<Message>{}) << "a lookup ran";
    }
}

// ---- The two names on their own ----

TEST_F(PortNames, TheSerialPortIsNotLookedUpWithoutContainersOrAnIdentifier) {
    const struct {
        const char* legend;
        bool containers;
        USHORT message;
    } cases[] = {
        {"no containers: information", false, 61},
        {"containers but no instance identifier: error", true, 62},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_EQ(LocationSensor::create(sensor), S_OK);
        if (c.containers) {
            ASSERT_EQ(sensor->createContainers(), S_OK);
        }
        dropMessages();
        sensor->refreshPortFriendlyName();
        EXPECT_EQ(messagesAmong({61, 62, 63, 64, 65}),
                  (std::vector<Message>{{c.message, 0}}));
        EXPECT_TRUE(sensor->snapshot().portFriendlyName.empty());
        if (c.containers) {
            EXPECT_EQ(valueOf(friendlyNameKey), "string \"Marrowen Torven HS-USB NMEA\"");
        }
    }
}

TEST_F(PortNames, TheAdapterPathIsFoundOnceAndKeptInLowerCase) {
    std::wstring upperCasePath = sensortest::adapterPath;
    std::transform(upperCasePath.begin(), upperCasePath.end(), upperCasePath.begin(),
                   [](wchar_t ch) { return static_cast<wchar_t>(std::towupper(ch)); });
    const struct {
        const char* legend;
        bool knownBefore;
        std::vector<standin::DeviceInterface> table;
        HRESULT answer;
        std::wstring portName;
        std::vector<Message> messages;
    } cases[] = {
        {"the adapter of the same modem", false, {sensortest::modemAdapter()}, S_OK,
         sensortest::adapterPath, {{60, 0}}},
        {"an adapter registered in upper case", false,
         {{GUID_NDIS_LAN_CLASS, upperCasePath, true, L"Adapter"}}, S_OK, sensortest::adapterPath,
         {{60, 0}}},
        {"no adapter", false, {sensortest::modemNmeaPort()}, E_FAIL, L"", {{60, 0}, {67, 0}}},
        {"a known path is kept, though the adapter is gone", true, {}, S_OK,
         sensortest::adapterPath, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        standin::setDeviceInterfaces({sensortest::modemAdapter(), sensortest::modemNmeaPort()});
        ASSERT_EQ(start(), S_OK);
        if (c.knownBefore) {
            ASSERT_EQ(sensor->ensurePortName(), S_OK);
        }
        standin::setDeviceInterfaces(c.table);
        dropMessages();
        EXPECT_EQ(sensor->ensurePortName(), c.answer);
        EXPECT_EQ(sensor->snapshot().portName, c.portName);
        EXPECT_EQ(messagesAmong({58, 59, 60, 67}), c.messages);
    }
}

}  // namespace
}  // namespace torven
