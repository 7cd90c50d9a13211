// The sensor's query operations as the class extension serves them to applications:
// the sensor list, the supported properties, data fields and events, property and
// data-field reads, refused writes; and, called on the sensor itself, how each of
// them fails without handing anything out.
#include "SensorFixture.h"

#include "ClassExtensionFakes.h"

#include <standin/Faults.h>
#include <standin/SensorClient.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace torven {
namespace {

using sensortest::narrow;
using Entries = std::map<std::string, std::string>;

// What a requested key holds until its value is in the answer, and what every key
// a client tries to write is answered with; the latter is also the value set's
// answer for a key it does not hold.
constexpr HRESULT notSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
// As text through hex() the two codes read "0x80070032" and "0x80070490", so an expected entry
// shows at a glance whether a key was left at its first error or was looked up and not found.
constexpr HRESULT notFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// The cast is needed because HRESULT is signed while %X takes an unsigned int. The text is "0x"
// and eight digits, 11 characters with the terminator, so it fits the buffer.
std::string hex(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

// A GUID in braces is 38 characters, and the terminator makes 39; with a smaller buffer
// StringFromGUID2 writes nothing and returns zero.
std::string guidText(const GUID& guid) {
    WCHAR text[39] = {};
    StringFromGUID2(guid, text, 39);
    return narrow(text);
}

// An event that is neither of the two comes back as its GUID, so an unexpected one shows up in the
// failed comparison instead of being dropped.
std::string eventName(const GUID& event) {
    if (event == SENSOR_EVENT_DATA_UPDATED) {
        return "data updated";
    }
    if (event == SENSOR_EVENT_STATE_CHANGED) {
        return "state changed";
    }
    return guidText(event);
}

// Keys as a failure message names them: the properties in the order they are
// listed, then the data fields in theirs.
const struct {
    // The order of the rows matters as well as their content: allProperties() and
    // readAllProperties() take the first catalogueOrder.size() rows, 11 of them, as the
    // properties, and the data-field test takes the remaining 16 as the data fields. A row added
    // or moved here has to be matched in the order lists below.
    const PROPERTYKEY* key;
    // Entries uses this text as its map key, so two rows with the same name would fall together
    // into one entry.
    const char* name;
} knownKeys[] = {
    {&SENSOR_PROPERTY_FRIENDLY_NAME, "friendly name"},
    {&SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY, "desired accuracy"},
    {&SENSOR_PROPERTY_MANUFACTURER, "manufacturer"},
    {&SENSOR_PROPERTY_SERIAL_NUMBER, "serial number"},
    {&SENSOR_PROPERTY_MIN_REPORT_INTERVAL, "minimum report interval"},
    {&SENSOR_PROPERTY_MODEL, "model"},
    {&SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, "persistent unique id"},
    {&SENSOR_PROPERTY_STATE, "state"},
    {&SENSOR_PROPERTY_TYPE, "type"},
    {&WPD_FUNCTIONAL_OBJECT_CATEGORY, "category"},
    {&WPD_OBJECT_ID, "object id"},
    {&SENSOR_DATA_TYPE_TIMESTAMP, "timestamp"},
    {&SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS, "ellipsoid altitude"},
    {&SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, "sea-level altitude"},
    {&SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, "error radius"},
    {&SENSOR_DATA_TYPE_FIX_QUALITY, "fix quality"},
    {&SENSOR_DATA_TYPE_FIX_TYPE, "fix type"},
    {&SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, "HDOP"},
    {&SENSOR_DATA_TYPE_LATITUDE_DEGREES, "latitude"},
    {&SENSOR_DATA_TYPE_LONGITUDE_DEGREES, "longitude"},
    {&SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES, "magnetic heading"},
    {&SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION, "PDOP"},
    {&SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, "satellites used"},
    {&SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, "PRNs"},
    {&SENSOR_DATA_TYPE_SPEED_KNOTS, "speed"},
    {&SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, "true heading"},
    {&SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION, "VDOP"},
};

// A key without a row in the table is named by its set's GUID and its property id, such as
// "{...}/13" for currentReportInterval(). Unknown keys thus stay distinct from each other in an
// Entries map, and the expected values are built with the same function.
std::string nameOf(const PROPERTYKEY& key) {
    for (const auto& known : knownKeys) {
        if (key == *known.key) {
            return known.name;
        }
    }
    return guidText(key.fmtid) + "/" + std::to_string(key.pid);
}

// The properties, in the order they are listed.
const std::vector<std::string> catalogueOrder = {
    "friendly name",
    "desired accuracy",
    "manufacturer",
    "serial number",
    "minimum report interval",
    "model",
    "persistent unique id",
    "state",
    "type",
    "category",
    "object id",
};

// The data fields, in the order they are listed: the timestamp first.
const std::vector<std::string> dataFieldOrder = {
    "timestamp",
    "ellipsoid altitude",
    "sea-level altitude",
    "error radius",
    "fix quality",
    "fix type",
    "HDOP",
    "latitude",
    "longitude",
    "magnetic heading",
    "PDOP",
    "satellites used",
    "PRNs",
    "speed",
    "true heading",
    "VDOP",
};

// Keys no property or data field has: the all-zero key, a zero property id in the
// sensor properties' set, a zero set with a property id the properties use, and the
// current report interval, which this sensor does not have.
PROPERTYKEY zeroKey() { return {GUID_NULL, 0}; }
PROPERTYKEY zeroPid() { return {SENSOR_PROPERTY_COMMON_GUID, 0}; }
PROPERTYKEY zeroSet() { return {GUID_NULL, 9}; }
// The set is one the sensor's properties use, so a lookup that compared the set alone and ignored
// the property id would be caught by this key.
PROPERTYKEY currentReportInterval() { return {SENSOR_PROPERTY_COMMON_GUID, 13}; }

// A variant as a failure message shows it.
std::string shown(const PROPVARIANT& value) {
    // The longest number has a sign, ten digits, a point and an exponent such as e-308, 17
    // characters in all; with "r8 " before it and the terminator after it that is 21.
    char number[32];
    switch (value.vt) {
        case VT_EMPTY:
            return "empty";
        // A null string is told apart from an empty one, which would show as a pair of quotes, and
        // is kept away from narrow().
        case VT_LPWSTR:
            return value.pwszVal == nullptr ? "string null"
                                            : "string \"" + narrow(value.pwszVal) + "\"";
        case VT_UI4:
            return "ui4 " + std::to_string(value.ulVal);
        case VT_R8:
            // Ten significant digits are enough for the values used here and hide the binary
            // rounding, so 48.1173 shows as "r8 48.1173" and can be compared as text.
            std::snprintf(number, sizeof number, "r8 %.10g", value.dblVal);
            return number;
        case VT_CLSID:
            return value.puuid == nullptr ? "guid null" : "guid " + guidText(*value.puuid);
        case VT_ERROR:
            return "error " + hex(value.scode);
        // The time itself is left out, so a comparison can tell that a timestamp is present but
        // not which one it is.
        case VT_FILETIME:
            return "filetime";
        default:
            // Types without a case of their own show by number alone: a single-precision value,
            // VT_R4, would read "vt 4" whatever it holds.
            return "vt " + std::to_string(value.vt);
    }
}

// Every entry of a value set, by key name.
Entries entriesOf(IPortableDeviceValues* values) {
    // The map sorts by name, so two value sets compare equal whatever order their entries come in.
    // Tests that care about order use namesIn() instead.
    Entries seen;
    // Starting from zero means that a failed GetCount reads no entries; the failed expectation is
    // recorded and the result is empty.
    DWORD count = 0;
    EXPECT_EQ(values->GetCount(&count), S_OK);
    for (DWORD index = 0; index < count; ++index) {
        PROPERTYKEY key{};
        PropVariant value;
        EXPECT_EQ(values->GetAt(index, &key, value.put()), S_OK);
        // The type and the value are both part of the text, so a number stored under the wrong
        // variant type fails the comparison too.
        seen[nameOf(key)] = shown(*value);
    }
    return seen;
}

// A vector keeps the order and any duplicates, which entriesOf() would lose; the supported lists
// are checked for both.
std::vector<std::string> namesIn(IPortableDeviceKeyCollection* keys) {
    std::vector<std::string> names;
    DWORD count = 0;
    EXPECT_EQ(keys->GetCount(&count), S_OK);
    for (DWORD index = 0; index < count; ++index) {
        PROPERTYKEY key{};
        EXPECT_EQ(keys->GetAt(index, &key), S_OK);
        names.push_back(nameOf(key));
    }
    return names;
}

// The list is made through the same class id that some tests make fail, so it has to be built
// before a fault is set and before standin::outstanding() is read.
ComPtr<IPortableDeviceKeyCollection> keysOf(const std::vector<PROPERTYKEY>& keys) {
    ComPtr<IPortableDeviceKeyCollection> list;
    EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPortableDeviceKeyCollection, list.putVoid()),
              S_OK);
    for (const PROPERTYKEY& key : keys) {
        EXPECT_EQ(list->Add(key), S_OK);
    }
    return list;
}

// One entry of a write request.
struct Write {
    PROPERTYKEY key;
    // The alternative held decides which setter valuesOf() calls. Numbers have to be spelt
    // ULONG{...}, since a plain int literal converts equally to ULONG and to double and would not
    // compile.
    std::variant<std::wstring, ULONG, GUID, double> value;
};

// Like keysOf(), this creates an object and writes into it, so tests call it before they set a
// fault or count what is outstanding. With no writes it gives an empty value set, as one of the
// write cases needs.
ComPtr<IPortableDeviceValues> valuesOf(const std::vector<Write>& writes) {
    ComPtr<IPortableDeviceValues> values;
    EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPortableDeviceValues, values.putVoid()),
              S_OK);
    for (const Write& write : writes) {
        HRESULT stored = E_FAIL;
        if (const auto* text = std::get_if<std::wstring>(&write.value)) {
            stored = values->SetStringValue(write.key, text->c_str());
        } else if (const auto* number = std::get_if<ULONG>(&write.value)) {
            stored = values->SetUnsignedIntegerValue(write.key, *number);
        } else if (const auto* guid = std::get_if<GUID>(&write.value)) {
            stored = values->SetGuidValue(write.key, *guid);
        } else {
            // The value set's own real-number setter takes a single-precision FLOAT, so a double
            // goes in as a whole variant to keep both its type and its precision.
            PROPVARIANT real{};
            real.vt = VT_R8;
            real.dblVal = std::get<double>(write.value);
            stored = values->SetValue(write.key, &real);
        }
        EXPECT_EQ(stored, S_OK);
    }
    return values;
}

// An output as a caller may pass it, still holding whatever it held before: an
// operation must leave null in it when it fails and its answer when it succeeds.
template <typename T>
class Output {
public:
    // A new output holds stale(), not null. That is what makes the check meaningful: a call that
    // fails without touching its output is seen as "left as it was" and not mistaken for one that
    // set null.
    Output() = default;
    // A copy would hold the same answer and release it a second time.
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    // Whatever was handed out and not taken is released here, so a call that wrongly answers does
    // not also upset the count of outstanding objects for the cases after it.
    ~Output() {
        if (handedOut()) {
            release(raw);
        }
    }

    T** put() { return &raw; }

    // Has to be read before take(), which sets the pointer to null and would turn "an answer" into
    // "null".
    std::string state() const {
        return raw == nullptr ? "null" : raw == stale() ? "left as it was" : "an answer";
    }

    //! Takes over what was handed out; null when nothing was.
    T* take() { return handedOut() ? std::exchange(raw, nullptr) : nullptr; }

private:
    // A marker that is compared and never dereferenced. It differs from null and stands for no
    // object, so handedOut() can tell an untouched output from an answer.
    static T* stale() { return reinterpret_cast<T*>(std::uintptr_t{0x5a5a5a50}); }
    bool handedOut() const { return raw != nullptr && raw != stale(); }
    // The overload follows from T: an interface pointer converts to IUnknown and gives up its
    // reference, while the event array is a block of task memory that the caller has to free.
    static void release(IUnknown* answer) { answer->Release(); }
    static void release(GUID* events) { CoTaskMemFree(events); }

    T* raw = stale();
};

// What an operation called on the sensor answered, what it left in its output, and
// the entries of the value set it handed out (for the sensor list: of its one set).
struct Outcome {
    // Everything here is plain data copied out of the answer. No COM object outlives call(), which
    // is why the tests can compare standin::outstanding() as soon as it returns.
    HRESULT result = E_FAIL;
    // One of Output's three texts: "null", "left as it was" or "an answer".
    std::string output;
    // Stays empty when nothing was handed out, and also for the two supported lists, whose keys
    // call() does not record.
    Entries entries;
};

// A key list that fails the fetches and the count it is told to, as a collection
// of another make may.
class FailingKeys final : public ComObject<FailingKeys, IPortableDeviceKeyCollection> {
public:
    // The tests expect this exact code back from the sensor, which shows that it passes on the
    // list's own failure and does not put one of its own in its place.
    static constexpr HRESULT failure = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

    // The failing fetches are positions in the list, counted from zero: {1} makes the second key
    // fail however often it is asked for.
    FailingKeys(std::vector<PROPERTYKEY> listed, std::vector<DWORD> failingFetches,
                bool failingCount)
        : keys(std::move(listed)), failing(std::move(failingFetches)), countFails(failingCount) {}

    // On failure the count is left unwritten, so a caller that ignores the result works with
    // whatever it had there before.
    STDMETHODIMP GetCount(DWORD* pcElems) override {
        if (countFails) {
            return failure;
        }
        *pcElems = static_cast<DWORD>(keys.size());
        return S_OK;
    }
    // The failing positions are checked first and leave the output unwritten. A position past the
    // end makes at() throw, so a reader that runs beyond the count does not go unnoticed.
    STDMETHODIMP GetAt(const DWORD dwIndex, PROPERTYKEY* pKey) override {
        for (const DWORD index : failing) {
            if (index == dwIndex) {
                return failure;
            }
        }
        *pKey = keys.at(dwIndex);
        return S_OK;
    }
    // The sensor is only meant to read a client's list; a try at changing it gets an error and
    // leaves the keys as they are.
    STDMETHODIMP Add(REFPROPERTYKEY) override { return E_NOTIMPL; }
    STDMETHODIMP Clear() override { return E_NOTIMPL; }
    STDMETHODIMP RemoveAt(const DWORD) override { return E_NOTIMPL; }

private:
    const std::vector<PROPERTYKEY> keys;
    const std::vector<DWORD> failing;
    const bool countFails;
};

// Names the call to make, so that the tables below can hold it as data and call() can run
// different operations through one loop body.
enum class Operation {
    supportedSensors,
    supportedProperties,
    supportedDataFields,
    properties,
    dataFields,
    setProperties,
};

// The operations called on the sensor itself.
class SensorDriverDirect : public sensortest::SensorTest {
protected:
    // The sensor's operations take a non-const LPWSTR, to which a string literal does not convert,
    // hence a writable array. Being static, it outlives each call that is given its address.
    static LPWSTR sensorId() {
        static WCHAR id[] = L"TorvenLocation";
        return id;
    }

    // keys for the two reads, toSet for the write.
    Outcome call(Operation operation, IPortableDeviceKeyCollection* keys = nullptr,
                 IPortableDeviceValues* toSet = nullptr) {
        Outcome outcome;
        switch (operation) {
            case Operation::supportedSensors: {
                Output<IPortableDeviceValuesCollection> out;
                outcome.result = sensor->OnGetSupportedSensorObjects(out.put());
                // Read before take() empties the output; the same order is kept in the branches
                // below.
                outcome.output = out.state();
                ComPtr<IPortableDeviceValuesCollection> sensors;
                // The reference moves from the output to the smart pointer, so it is released
                // once, at the end of this branch. When nothing was handed out, take() gives null
                // and the checks below skip the reading.
                sensors.attach(out.take());
                ComPtr<IPortableDeviceValues> first;
                // Reads the first set alone and does not check that there is just one;
                // OneSensorWithEveryPropertyAndItsValue checks the count.
                if (sensors && SUCCEEDED(sensors->GetAt(0, first.put())) && first) {
                    outcome.entries = entriesOf(first.get());
                }
                break;
            }
            case Operation::supportedProperties:
            case Operation::supportedDataFields: {
                Output<IPortableDeviceKeyCollection> out;
                outcome.result = operation == Operation::supportedProperties
                                     ? sensor->OnGetSupportedProperties(sensorId(), out.put())
                                     : sensor->OnGetSupportedDataFields(sensorId(), out.put());
                outcome.output = out.state();
                // Taken over just to be released. What the lists contain is checked through the
                // client in InTheirFixedOrdersForAnySensorId.
                ComPtr<IPortableDeviceKeyCollection> listed;
                listed.attach(out.take());
                break;
            }
            case Operation::properties:
            case Operation::dataFields:
            case Operation::setProperties: {
                Output<IPortableDeviceValues> out;
                // The three operations share an output type and so a branch. The two reads use
                // keys and the write uses toSet; the one not used is ignored, so a test may pass
                // both for every operation.
                outcome.result =
                    operation == Operation::properties
                        ? sensor->OnGetProperties(nullptr, sensorId(), keys, out.put())
                    : operation == Operation::dataFields
                        ? sensor->OnGetDataFields(nullptr, sensorId(), keys, out.put())
                        : sensor->OnSetProperties(nullptr, sensorId(), toSet, out.put());
                outcome.output = out.state();
                ComPtr<IPortableDeviceValues> answer;
                answer.attach(out.take());
                // An S_FALSE result still comes with an answer, in which the failed keys hold
                // their errors, so the entries depend on the pointer and not on the result.
                if (answer) {
                    outcome.entries = entriesOf(answer.get());
                }
                break;
            }
        }
        return outcome;
    }

    // Asks the sensor directly, past the listing and the value sets, which gives the tests
    // something independent to compare an answer with. A failed read becomes text of its own, so
    // it shows as a mismatch under the property's name.
    std::string propertyShown(REFPROPERTYKEY key) {
        PropVariant value;
        const HRESULT read = sensor->getPropertyValue(key, value.put());
        return SUCCEEDED(read) ? shown(*value) : "read failed " + hex(read);
    }

    // Every property as the sensor holds it.
    Entries allProperties() {
        Entries held;
        // Relies on the first 11 rows of the key table being the properties in catalogue order.
        for (size_t index = 0; index < catalogueOrder.size(); ++index) {
            held[knownKeys[index].name] = propertyShown(*knownKeys[index].key);
        }
        return held;
    }
};

// An application's view: the sensor behind a class extension, reached through a
// client of its own.
class SensorDriverClient : public SensorDriverDirect {
protected:
    void SetUp() override {
        SensorDriverDirect::SetUp();
        // The sensor has to exist before the class extension is initialised below, since it is
        // handed over there as the driver that the client's calls end up in.
        makeSensor();
        ASSERT_EQ(CoCreateInstance(CLSID_SensorClassExtension, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ISensorClassExtension, extension.putVoid()),
                  S_OK);
        ASSERT_EQ(extension->Initialize(device.get(), static_cast<IUnknown*>(sensor.get())), S_OK);
        file = sensortest::FakeFile::make();
        // The client is built on raw pointers to the extension and the file, so both have to be
        // there first and stay until it is gone.
        client = std::make_unique<standin::SensorClient>(sensortest::directTo(extension.get()),
                                                         file.get());
    }
    void TearDown() override {
        // The client goes first, while the extension and the file it was built on still exist.
        client.reset();
        // The teardown also runs when SetUp() stopped at a failed assertion, in which case there
        // may be no extension yet.
        if (extension) {
            // Gives the sensor back.
            extension->Uninitialize();
        }
        extension = nullptr;
        file = nullptr;
        SensorDriverDirect::TearDown();
    }

    // The answer to a read of keys; "failed" with the result when none came.
    std::pair<HRESULT, Entries> read(Operation operation, const std::vector<PROPERTYKEY>& keys,
                                     const std::wstring& id = L"TorvenLocation") {
        // The client's call replaces the direct one here: the keys go through the extension to the
        // sensor and the answer comes back the same way.
        const ComPtr<IPortableDeviceKeyCollection> asked = keysOf(keys);
        ComPtr<IPortableDeviceValues> values;
        // Expects one of the two read operations; any value other than properties is sent as a
        // data-field read.
        const HRESULT result = operation == Operation::properties
                                   ? client->getProperties(id, asked.get(), values)
                                   : client->getDataFields(id, asked.get(), values);
        // S_FALSE counts as success here, so an answer with some failed keys must still bring its
        // values, and a failure must bring none.
        EXPECT_EQ(SUCCEEDED(result), values != nullptr);
        // A failed call gives the single entry "failed" with its code, which matches no expected
        // entries and puts the code into the failure message.
        return {result, values ? entriesOf(values.get()) : Entries{{"failed", hex(result)}}};
    }

    // Every property as a client reads it.
    Entries readAllProperties() {
        std::vector<PROPERTYKEY> keys;
        for (size_t index = 0; index < catalogueOrder.size(); ++index) {
            keys.push_back(*knownKeys[index].key);
        }
        const auto [result, entries] = read(Operation::properties, keys);
        // S_OK and not merely success: S_FALSE would mean that a property came back as an error.
        EXPECT_EQ(result, S_OK);
        return entries;
    }

    ComPtr<ISensorClassExtension> extension;
    ComPtr<IWDFFile> file;
    // Declared last, so that even without TearDown() it would be destroyed before the file and the
    // extension it was built on.
    std::unique_ptr<standin::SensorClient> client;
};

using SensorList = SensorDriverClient;
using SupportedLists = SensorDriverClient;
using PropertyReads = SensorDriverClient;
using DataFieldReads = SensorDriverClient;
using PropertyWrites = SensorDriverClient;
using SensorDriverInterface = SensorDriverDirect;
using RefusedCalls = SensorDriverDirect;
using FailedAnswers = SensorDriverDirect;

// ---- Listing ----

TEST_F(SensorList, OneSensorWithEveryPropertyAndItsValue) {
    ComPtr<IPortableDeviceValuesCollection> sensors;
    ASSERT_EQ(client->supportedSensors(sensors), S_OK);
    DWORD count = 0;
    ASSERT_EQ(sensors->GetCount(&count), S_OK);
    // Has to stop the test when it fails, because the line below reads the first set without a
    // further check.
    ASSERT_EQ(count, 1u);
    ComPtr<IPortableDeviceValues> only;
    ASSERT_EQ(sensors->GetAt(0, only.put()), S_OK);
    const Entries listed = entriesOf(only.get());
    // The sensor's own values are read after the listing and not before it, because the listing
    // itself changes the friendly name.
    EXPECT_EQ(listed, allProperties());
    EXPECT_EQ(listed.size(), catalogueOrder.size());
    // The platform learns the sensor's identifier from this entry.
    EXPECT_EQ(listed.at("object id"), "string \"TorvenLocation\"");
    // Listing the sensor lists its properties, which looks up the serial port's name.
    EXPECT_EQ(listed.at("friendly name"), "string \"" + narrow(sensortest::nmeaPortName) + "\"");
}

// One sensor, whatever identifier it is asked under.
TEST_F(SupportedLists, InTheirFixedOrdersForAnySensorId) {
    // The sensor's own identifier, the same in another case, an empty one and a foreign one. All
    // four must get the same answers, so an identifier check added to any one operation would fail
    // here.
    const std::wstring ids[] = {L"TorvenLocation", L"torvenlocation", L"", L"AnotherSensor"};
    for (const std::wstring& id : ids) {
        SCOPED_TRACE("sensor id \"" + narrow(id) + "\"");
        ComPtr<IPortableDeviceKeyCollection> keys;
        ASSERT_EQ(client->supportedProperties(id, keys), S_OK);
        EXPECT_EQ(namesIn(keys.get()), catalogueOrder);

        // The same pointer is used again, so the client has to replace the property list in it;
        // keys left over from the first call would fail the next comparison.
        ASSERT_EQ(client->supportedDataFields(id, keys), S_OK);
        EXPECT_EQ(namesIn(keys.get()), dataFieldOrder);

        std::vector<GUID> events;
        ASSERT_EQ(client->supportedEvents(id, events), S_OK);
        std::vector<std::string> eventNames;
        for (const GUID& event : events) {
            eventNames.push_back(eventName(event));
        }
        EXPECT_EQ(eventNames, (std::vector<std::string>{"data updated", "state changed"}));

        EXPECT_EQ(read(Operation::properties, {SENSOR_PROPERTY_MODEL}, id),
                  std::make_pair(S_OK, Entries{{"model", "string \"88\""}}));
        // No fix has arrived yet. A field without a value is answered as empty and with S_OK,
        // which keeps it apart from a key the sensor does not know.
        EXPECT_EQ(read(Operation::dataFields, {SENSOR_DATA_TYPE_LATITUDE_DEGREES}, id),
                  std::make_pair(S_OK, Entries{{"latitude", "empty"}}));
        ComPtr<IPortableDeviceValues> results;
        const ComPtr<IPortableDeviceValues> toSet = valuesOf({{SENSOR_PROPERTY_MODEL, L"89"}});
        // S_FALSE says that the call was served and a key in it was refused; the identifier makes
        // no difference to that either.
        EXPECT_EQ(client->setProperties(id, toSet.get(), results), S_FALSE);
    }
}

// ---- Reading ----

TEST_F(PropertyReads, EachKeyGetsItsValueOrItsFailure) {
    // The entry for a key that the sensor looked up and does not have: "error 0x80070490".
    const std::string missing = "error " + hex(notFound);
    const struct {
        const char* legend;
        std::vector<PROPERTYKEY> keys;
        // S_OK when every key that was answered got its value, S_FALSE as soon as one got an
        // error. A failed key neither stops the read nor costs the others their values: in the
        // third case the model still follows the unknown key.
        HRESULT answer;
        Entries entries;
    } cases[] = {
        {"no keys", {}, S_OK, {}},
        {"two properties",
         {SENSOR_PROPERTY_MODEL, SENSOR_PROPERTY_MIN_REPORT_INTERVAL},
         S_OK,
         {{"model", "string \"88\""}, {"minimum report interval", "ui4 100"}}},
        {"a key outside the catalogue between two properties",
         {SENSOR_PROPERTY_MANUFACTURER, currentReportInterval(), SENSOR_PROPERTY_MODEL},
         S_FALSE,
         {{"manufacturer", "string \"Marrowen Incorporated\""},
          {nameOf(currentReportInterval()), missing},
          {"model", "string \"88\""}}},
        {"a data field asked as a property",
         {SENSOR_DATA_TYPE_LATITUDE_DEGREES},
         S_FALSE,
         {{"latitude", missing}}},
        // A key with no property set or no property id names no property.
        {"the all-zero key", {zeroKey()}, S_OK, {}},
        {"a zero property id", {zeroPid()}, S_OK, {}},
        {"a zero property set", {zeroSet()}, S_OK, {}},
        {"the all-zero key after a property",
         {SENSOR_PROPERTY_MODEL, zeroKey()},
         S_OK,
         {{"model", "string \"88\""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Result and entries are compared as a pair, so a failure message shows both, and an entry
        // too many fails just as a missing one does.
        EXPECT_EQ(read(Operation::properties, c.keys), std::make_pair(c.answer, c.entries));
    }
}

TEST_F(DataFieldReads, BeforeAFixEveryFieldIsEmptyAndOtherKeysFail) {
    // The key table lists the data fields after the properties.
    std::vector<PROPERTYKEY> everyField;
    Entries everyFieldEmpty;
    // Runs over rows 11 to 26 of the key table, counted from zero, which gives the 16 data fields.
    for (size_t index = catalogueOrder.size(); index < std::size(knownKeys); ++index) {
        everyField.push_back(*knownKeys[index].key);
        everyFieldEmpty[knownKeys[index].name] = "empty";
    }
    // Guards the index arithmetic above: if a property row were added to the table but not to
    // catalogueOrder, the loop would take it for a data field and the sizes would differ.
    ASSERT_EQ(everyField.size(), dataFieldOrder.size());

    const std::string missing = "error " + hex(notFound);
    const struct {
        const char* legend;
        std::vector<PROPERTYKEY> keys;
        // An empty field counts as answered, so all 16 of them together still give S_OK; S_FALSE
        // needs a key that is not a data field.
        HRESULT answer;
        Entries entries;
    } cases[] = {
        {"no keys", {}, S_OK, {}},
        {"every data field", everyField, S_OK, everyFieldEmpty},
        // Unlike a property read, a data-field read answers every key it is given.
        {"the all-zero key", {zeroKey()}, S_FALSE, {{nameOf(zeroKey()), missing}}},
        {"a zero property id", {zeroPid()}, S_FALSE, {{nameOf(zeroPid()), missing}}},
        {"a zero property set", {zeroSet()}, S_FALSE, {{nameOf(zeroSet()), missing}}},
        {"the all-zero key after a data field",
         {SENSOR_DATA_TYPE_LATITUDE_DEGREES, zeroKey()},
         S_FALSE,
         {{"latitude", "empty"}, {nameOf(zeroKey()), missing}}},
        {"a property asked as a data field",
         {SENSOR_PROPERTY_MODEL},
         S_FALSE,
         {{"model", missing}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(read(Operation::dataFields, c.keys), std::make_pair(c.answer, c.entries));
    }
}

TEST_F(DataFieldReads, AFixShowsInTheFieldsItCarried) {
    // Sets the fix straight on the sensor, past the parsing of sentences. It carries position,
    // altitude, time and error radius but no speed, so the speed asked for below must still be
    // empty.
    sensor->updateFromPzxfi(48.1173, 11.5167, 545.4, 123519.0, 12.5);
    EXPECT_EQ(read(Operation::dataFields,
                   {SENSOR_DATA_TYPE_LATITUDE_DEGREES, SENSOR_DATA_TYPE_LONGITUDE_DEGREES,
                    SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, SENSOR_DATA_TYPE_ERROR_RADIUS_METERS,
                    SENSOR_DATA_TYPE_TIMESTAMP, SENSOR_DATA_TYPE_SPEED_KNOTS}),
              std::make_pair(S_OK, Entries{{"latitude", "r8 48.1173"},
                                           {"longitude", "r8 11.5167"},
                                           {"sea-level altitude", "r8 545.4"},
                                           {"error radius", "r8 12.5"},
                                           {"timestamp", "filetime"},
                                           {"speed", "empty"}}));
    // SENSOR_STATE_READY is 0, hence "ui4 0".
    EXPECT_EQ(read(Operation::properties, {SENSOR_PROPERTY_STATE}),
              std::make_pair(S_OK, Entries{{"state", "ui4 0"}}))
        << "the complete fix made the sensor ready";
}

// ---- Writing ----

TEST_F(PropertyWrites, EveryKeyIsRefusedAndNothingChanges) {
    // Stands for an identity other than the sensor's own; if the write took effect, the comparison
    // of the properties before and after would show it.
    const GUID otherId = {
        0x8e6c2f4a, 0x1b2c, 0x4d3e, {0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6}};
    const struct {
        const char* legend;
        std::vector<Write> writes;
        // S_OK just for the empty write. One refused key is enough for S_FALSE, whether the sensor
        // has a property of that key or not.
        HRESULT answer;
    } cases[] = {
        {"nothing to write", {}, S_OK},
        {"a new friendly name", {{SENSOR_PROPERTY_FRIENDLY_NAME, L"Renamed"}}, S_FALSE},
        {"the settings a client may try",
         {{SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY, ULONG{LOCATION_DESIRED_ACCURACY_HIGH}},
          {SENSOR_PROPERTY_MIN_REPORT_INTERVAL, ULONG{1000}},
          {currentReportInterval(), ULONG{50}}},
         S_FALSE},
        {"the identity and the state",
         {{SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, otherId},
          {WPD_OBJECT_ID, L"Elsewhere"},
          {SENSOR_PROPERTY_STATE, ULONG{SENSOR_STATE_READY}}},
         S_FALSE},
        {"a data field", {{SENSOR_DATA_TYPE_LATITUDE_DEGREES, 1.5}}, S_FALSE},
        {"the all-zero key", {{zeroKey(), ULONG{1}}}, S_FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Taken anew for each case, so that a change is reported under the case that made it and
        // not under all the later ones.
        const Entries propertiesBefore = readAllProperties();
        const Entries fieldsBefore = entriesOf(report().get());
        const ComPtr<IPortableDeviceValues> toSet = valuesOf(c.writes);
        ComPtr<IPortableDeviceValues> results;
        EXPECT_EQ(client->setProperties(L"TorvenLocation", toSet.get(), results), c.answer);
        // Even a write refused in full hands out a result set, and the test reads it below, so it
        // stops here without one.
        ASSERT_TRUE(results);
        Entries refused;
        for (const Write& write : c.writes) {
            // The expected error is the same for known and unknown keys: a property that the
            // sensor does have is refused as not found too.
            refused[nameOf(write.key)] = "error " + hex(notFound);
        }
        EXPECT_EQ(entriesOf(results.get()), refused);
        EXPECT_EQ(readAllProperties(), propertiesBefore);
        // The data fields are compared as well, because one of the cases tries to write a
        // latitude.
        EXPECT_EQ(entriesOf(report().get()), fieldsBefore);
    }
}

// ---- The interface ----

TEST_F(SensorDriverInterface, AnswersForItsTwoInterfacesOnOnePointer) {
    makeSensor();
    // COM requires one IUnknown pointer per object. Both interfaces are expected at this address,
    // so a caller may compare pointers to tell whether two belong to the same sensor.
    IUnknown* const identity = static_cast<ISensorDriver*>(sensor.get());
    const struct {
        const char* legend;
        const IID* iid;
        HRESULT answer;
    } cases[] = {
        {"IUnknown", &IID_IUnknown, S_OK},
        {"ISensorDriver", &IID_ISensorDriver, S_OK},
        {"the class extension's interface", &IID_ISensorClassExtension, E_NOINTERFACE},
        {"a value set's interface", &IID_IPortableDeviceValues, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Starts as its own address, which is neither null nor the sensor, so a refusal that
        // forgets to clear the output is caught.
        void* answered = &answered;
        EXPECT_EQ(sensor->QueryInterface(*c.iid, &answered), c.answer);
        EXPECT_EQ(answered, c.answer == S_OK ? static_cast<void*>(identity) : nullptr);
        if (answered != nullptr) {
            // A successful QueryInterface added a reference, which has to be given back or the
            // sensor would outlive the test.
            static_cast<IUnknown*>(answered)->Release();
        }
    }
}

TEST_F(SensorDriverInterface, AWpdMessageIsAnsweredAndItsSetsAreLeftAlone) {
    makeSensor();
    const ComPtr<IPortableDeviceValues> parameters = valuesOf({{SENSOR_PROPERTY_MODEL, L"89"}});
    // Empty from the start, so anything the call writes into it shows below.
    const ComPtr<IPortableDeviceValues> results = valuesOf({});
    const struct {
        const char* legend;
        IUnknown* parameters;
        IUnknown* results;
    } cases[] = {
        {"no sets", nullptr, nullptr},
        {"a parameter set and a result set", parameters.get(), results.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Counts are compared before and after, since the sensor must neither keep a set beyond
        // the call nor release one it does not own.
        const ULONG parameterReferences = sensortest::referencesOf(parameters.get());
        const ULONG resultReferences = sensortest::referencesOf(results.get());
        EXPECT_EQ(sensor->OnProcessWpdMessage(c.parameters, c.results), S_OK);
        EXPECT_EQ(entriesOf(parameters.get()), (Entries{{"model", "string \"89\""}}));
        EXPECT_EQ(entriesOf(results.get()), Entries{});
        EXPECT_EQ(sensortest::referencesOf(parameters.get()), parameterReferences);
        EXPECT_EQ(sensortest::referencesOf(results.get()), resultReferences);
    }
}

// ---- Calls that cannot be served ----

TEST_F(RefusedCalls, AMissingArgumentOrOutputIsRefusedAndNothingIsHandedOut) {
    makeSensor();
    const ComPtr<IPortableDeviceKeyCollection> keys = keysOf({SENSOR_PROPERTY_MODEL});
    const ComPtr<IPortableDeviceValues> toSet = valuesOf({{SENSOR_PROPERTY_MODEL, L"89"}});
    LocationSensor& s = *sensor.get();
    const LPWSTR id = sensorId();
    // The answer, and what the call left in the output it was given: "none" when it
    // was given none.
    using Answer = std::pair<HRESULT, std::string>;
    // For calls that are given no output to inspect; the text has to match the table's "none".
    const auto none = [](HRESULT result) { return Answer{result, "none"}; };
    // Gives the call a fresh output and describes it before the output goes out of scope and
    // releases what it holds.
    const auto values = [](const std::function<HRESULT(IPortableDeviceValues**)>& call) {
        Output<IPortableDeviceValues> out;
        const HRESULT result = call(out.put());
        return Answer{result, out.state()};
    };
    const struct {
        const char* legend;
        std::function<Answer()> call;
        Answer answer;
    } cases[] = {
        {"sensor list without output",
         [&] { return none(s.OnGetSupportedSensorObjects(nullptr)); },
         {E_POINTER, "none"}},
        {"supported properties without output",
         [&] { return none(s.OnGetSupportedProperties(id, nullptr)); },
         {E_POINTER, "none"}},
        {"supported data fields without output",
         [&] { return none(s.OnGetSupportedDataFields(id, nullptr)); },
         {E_POINTER, "none"}},
        {"supported events without either output",
         [&] { return none(s.OnGetSupportedEvents(id, nullptr, nullptr)); },
         {E_POINTER, "none"}},
        {"supported events without the array",
         [&] {
             ULONG count = 7;
             return none(s.OnGetSupportedEvents(id, nullptr, &count));
         },
         {E_POINTER, "none"}},
        {"supported events without the count",
         [&] {
             Output<GUID> events;
             const HRESULT result = s.OnGetSupportedEvents(id, events.put(), nullptr);
             // The array's output must be cleared even though the call is refused for its missing
             // count. A caller that frees the array after a failure would otherwise free whatever
             // the pointer held before.
             return Answer{result, events.state()};
         },
         {E_POINTER, "null"}},
        {"properties without keys",
         [&] {
             // The output is given and just the keys are missing, so this checks more than the
             // result: the output must be null and not left as it was.
             return values(
                 [&](auto** out) { return s.OnGetProperties(nullptr, id, nullptr, out); });
         },
         {E_INVALIDARG, "null"}},
        {"properties without output",
         [&] { return none(s.OnGetProperties(nullptr, id, keys.get(), nullptr)); },
         {E_INVALIDARG, "none"}},
        {"data fields without keys",
         [&] {
             return values(
                 [&](auto** out) { return s.OnGetDataFields(nullptr, id, nullptr, out); });
         },
         {E_INVALIDARG, "null"}},
        {"data fields without output",
         [&] { return none(s.OnGetDataFields(nullptr, id, keys.get(), nullptr)); },
         {E_INVALIDARG, "none"}},
        {"a write without values",
         [&] {
             return values(
                 [&](auto** out) { return s.OnSetProperties(nullptr, id, nullptr, out); });
         },
         {E_INVALIDARG, "null"}},
        {"a write without output",
         [&] { return none(s.OnSetProperties(nullptr, id, toSet.get(), nullptr)); },
         {E_INVALIDARG, "none"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Read after the shared key list and value set were made, so just what the call itself
        // leaves behind can change it.
        const standin::Outstanding before = standin::outstanding();
        EXPECT_EQ(c.call(), c.answer);
        EXPECT_EQ(standin::outstanding(), before) << "something was made and kept";
    }
}

// Before initialisation, or after a failed one, the sensor has no containers.
TEST_F(RefusedCalls, WithoutContainersTheListsAreRefusedAndEveryReadFails) {
    // Creates the sensor without the fixture's makeSensor(), which leaves it in the state before
    // initialisation.
    ASSERT_EQ(LocationSensor::create(sensor), S_OK);
    const ComPtr<IPortableDeviceKeyCollection> keys =
        keysOf({SENSOR_PROPERTY_MODEL, SENSOR_DATA_TYPE_LATITUDE_DEGREES});
    const ComPtr<IPortableDeviceValues> toSet = valuesOf({{SENSOR_PROPERTY_MODEL, L"89"}});
    // Differs from the not-found error on purpose: without containers, even the model asked as a
    // data field is answered with this code, where an initialised sensor answers "not found".
    const std::string unexpected = "error " + hex(E_UNEXPECTED);
    const struct {
        const char* legend;
        Operation operation;
        HRESULT answer;
        std::string output;
        Entries entries;
    } cases[] = {
        {"sensor list", Operation::supportedSensors, E_UNEXPECTED, "null", {}},
        {"supported properties", Operation::supportedProperties, E_UNEXPECTED, "null", {}},
        {"supported data fields", Operation::supportedDataFields, E_UNEXPECTED, "null", {}},
        {"properties: each key fails",
         Operation::properties,
         S_FALSE,
         "an answer",
         {{"model", unexpected}, {"latitude", unexpected}}},
        {"data fields: each key fails",
         Operation::dataFields,
         S_FALSE,
         "an answer",
         {{"model", unexpected}, {"latitude", unexpected}}},
        {"a write needs no container",
         Operation::setProperties,
         S_FALSE,
         "an answer",
         {{"model", "error " + hex(notFound)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const standin::Outstanding before = standin::outstanding();
        // The same keys and values go to every operation; those that take neither ignore them.
        const Outcome outcome = call(c.operation, keys.get(), toSet.get());
        EXPECT_EQ(outcome.result, c.answer);
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(outcome.entries, c.entries);
        EXPECT_EQ(standin::outstanding(), before) << "something was made and kept";
    }
    // None of the calls may have made the containers on demand.
    EXPECT_FALSE(sensor->snapshot().hasContainers);
}

// ---- Failures while answering ----

// The answer is made first; nothing is made and kept when it, or anything after it,
// fails.
TEST_F(FailedAnswers, ALackingResourceIsAnsweredWithNothingHandedOut) {
    makeSensor();
    // Both are made before any fault is set, because they use the same two class ids that the
    // cases below make fail.
    const ComPtr<IPortableDeviceKeyCollection> keys = keysOf({SENSOR_PROPERTY_MODEL});
    const ComPtr<IPortableDeviceValues> toSet = valuesOf({{SENSOR_PROPERTY_MODEL, L"89"}});
    const CLSID& valueSet = CLSID_PortableDeviceValues;
    const CLSID& keyList = CLSID_PortableDeviceKeyCollection;
    const CLSID& collection = CLSID_PortableDeviceValuesCollection;
    const struct {
        const char* legend;
        Operation operation;
        // Sets the fault when called and not while the table is built; otherwise all the cases
        // would be armed at once.
        std::function<void()> fail;
    } cases[] = {
        {"sensor list: its collection", Operation::supportedSensors,
         [&] { standin::failCreateInstance(collection, 1); }},
        {"sensor list: the identifier string", Operation::supportedSensors,
         [] { standin::failBstrAlloc(1); }},
        {"sensor list: the list of its properties", Operation::supportedSensors,
         [&] { standin::failCreateInstance(keyList, 1); }},
        {"sensor list: the sensor's value set", Operation::supportedSensors,
         [&] { standin::failCreateInstance(valueSet, 1); }},
        {"supported properties: the list", Operation::supportedProperties,
         [&] { standin::failCreateInstance(keyList, 1); }},
        {"supported data fields: the list", Operation::supportedDataFields,
         [&] { standin::failCreateInstance(keyList, 1); }},
        {"properties: the value set", Operation::properties,
         [&] { standin::failCreateInstance(valueSet, 1); }},
        {"data fields: the value set", Operation::dataFields,
         [&] { standin::failCreateInstance(valueSet, 1); }},
        {"a write: the value set", Operation::setProperties,
         [&] { standin::failCreateInstance(valueSet, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const standin::Outstanding before = standin::outstanding();
        c.fail();
        const Outcome outcome = call(c.operation, keys.get(), toSet.get());
        // Cleared right after the call, so that a fault the call did not reach cannot hit the next
        // case.
        standin::clearFaults();
        EXPECT_EQ(outcome.result, E_OUTOFMEMORY);
        // For the sensor list this also covers the later steps: the collection already exists when
        // the identifier, the key list or the value set fails, and it must be released and not
        // handed out half filled.
        EXPECT_EQ(outcome.output, "null");
        EXPECT_EQ(standin::outstanding(), before) << "something was made and kept";
    }
}

TEST_F(FailedAnswers, EventsWithoutTaskMemoryAreNoArrayAndCountZero) {
    makeSensor();
    const long blocks = standin::outstanding().taskMemoryBlocks;
    Output<GUID> events;
    // Not zero, so that the check below can tell a count that was cleared from one that was left
    // alone.
    ULONG count = 7;
    standin::failTaskMemAlloc(1);
    EXPECT_EQ(sensor->OnGetSupportedEvents(sensorId(), events.put(), &count), E_OUTOFMEMORY);
    // Zero switches the fault off again, in case the call asked for no memory.
    standin::failTaskMemAlloc(0);
    EXPECT_EQ(events.state(), "null");
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(standin::outstanding().taskMemoryBlocks, blocks);
}

// Each key is first given an error, which its value then replaces: a value that
// cannot be written leaves that error standing, and the answer says a key failed.
TEST_F(FailedAnswers, AValueThatCannotBeWrittenLeavesItsKeysError) {
    makeSensor();
    // Both errors can stand in an answer: "0x80070032" means that a key's final write failed,
    // "0x80070490" that the sensor does not have the key.
    const std::string preset = "error " + hex(notSupported);
    const std::string refused = "error " + hex(notFound);
    const struct {
        const char* legend;
        Operation operation;
        std::vector<PROPERTYKEY> keys;
        unsigned failingWrite;  // counted over the answer's writes, two per key
        // For two keys the writes run: 1 the first key's error, 2 its value, 3 the second key's
        // error, 4 its value. Failing write 1 does no harm, as write 2 still puts the value there,
        // so the answer is S_OK; failing write 2 or 4 gives S_FALSE.
        HRESULT answer;
        // A write request makes one entry per key and has no earlier error to fall back on, so the
        // key whose entry fails is missing from the answer altogether.
        Entries entries;
    } cases[] = {
        {"properties: the first key's error",
         Operation::properties,
         {SENSOR_PROPERTY_MODEL, SENSOR_PROPERTY_MIN_REPORT_INTERVAL},
         1,
         S_OK,
         {{"model", "string \"88\""}, {"minimum report interval", "ui4 100"}}},
        {"properties: the first key's value",
         Operation::properties,
         {SENSOR_PROPERTY_MODEL, SENSOR_PROPERTY_MIN_REPORT_INTERVAL},
         2,
         S_FALSE,
         {{"model", preset}, {"minimum report interval", "ui4 100"}}},
        {"properties: the last key's value",
         Operation::properties,
         {SENSOR_PROPERTY_MODEL, SENSOR_PROPERTY_MIN_REPORT_INTERVAL},
         4,
         S_FALSE,
         {{"model", "string \"88\""}, {"minimum report interval", preset}}},
        {"properties: an unknown key's error before its failure",
         Operation::properties,
         {currentReportInterval()},
         1,
         S_FALSE,
         {{nameOf(currentReportInterval()), refused}}},
        {"properties: an unknown key's failure",
         Operation::properties,
         {currentReportInterval(), SENSOR_PROPERTY_MODEL},
         2,
         S_FALSE,
         {{nameOf(currentReportInterval()), preset}, {"model", "string \"88\""}}},
        {"data fields: the first key's value",
         Operation::dataFields,
         {SENSOR_DATA_TYPE_LATITUDE_DEGREES, SENSOR_DATA_TYPE_LONGITUDE_DEGREES},
         2,
         S_FALSE,
         {{"latitude", preset}, {"longitude", "empty"}}},
        {"data fields: the zero key's failure",
         Operation::dataFields,
         {zeroKey()},
         2,
         S_FALSE,
         {{nameOf(zeroKey()), preset}}},
        // A write has one answer write per key; the refusal stands either way.
        {"a write: the first key's refusal",
         Operation::setProperties,
         {SENSOR_PROPERTY_FRIENDLY_NAME, SENSOR_PROPERTY_MODEL},
         1,
         S_FALSE,
         {{"model", refused}}},
        {"a write: the only key's refusal",
         Operation::setProperties,
         {SENSOR_PROPERTY_MODEL},
         1,
         S_FALSE,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const ComPtr<IPortableDeviceKeyCollection> keys = keysOf(c.keys);
        std::vector<Write> writes;
        for (const PROPERTYKEY& key : c.keys) {
            // The value does not matter, not even that a number is the wrong type for a name:
            // every key is refused before its value counts.
            writes.push_back({key, ULONG{7}});
        }
        // Filled before the fault is set, so that the test's own writes cannot use it up.
        const ComPtr<IPortableDeviceValues> toSet = valuesOf(writes);
        const standin::Outstanding before = standin::outstanding();
        standin::failSetValue(c.failingWrite);
        const Outcome outcome = call(c.operation, keys.get(), toSet.get());
        standin::failSetValue(0);
        EXPECT_EQ(outcome.result, c.answer);
        // A failed entry does not cost the caller the answer: the set is handed out in every case,
        // with S_FALSE where a key failed.
        EXPECT_EQ(outcome.output, "an answer");
        EXPECT_EQ(outcome.entries, c.entries);
        EXPECT_EQ(standin::outstanding(), before) << "something was made and kept";
    }
}

// As in a read, a value that cannot be written leaves its key's error standing; only
// the last write, the object id's, decides the answer.
TEST_F(FailedAnswers, TheSensorListFailsOnlyWithItsLastValue) {
    makeSensor();
    // The first listing writes the serial port's name as the friendly name; later
    // ones write nothing of the sensor's own.
    ASSERT_EQ(call(Operation::supportedProperties).result, S_OK);
    // Taken after that first listing, so it already has the friendly name that every case below
    // expects.
    const Entries held = allProperties();
    const std::string preset = "error " + hex(notSupported);
    // The sensor's held values with one entry replaced, which states that a failed write touches
    // its own property and no other.
    const auto with = [&held](const char* name, const std::string& value) {
        Entries changed = held;
        changed[name] = value;
        return changed;
    };
    const struct {
        const char* legend;
        // Property n, counted from one, has its error written at 2n - 1 and its value at 2n. The
        // state is the eighth, so its value is write 16; the object id is the eleventh, so it has
        // writes 21 and 22. Adding or moving a property shifts these numbers.
        unsigned failingWrite;  // two per property, in catalogue order
        // Unlike the reads, the listing does not report a lost value with S_FALSE: with the
        // friendly name or the state left at its error the answer is still S_OK.
        HRESULT answer;
        std::string output;
        Entries entries;
    } cases[] = {
        {"the friendly name's error", 1, S_OK, "an answer", held},
        {"the friendly name's value", 2, S_OK, "an answer", with("friendly name", preset)},
        {"the state's value", 16, S_OK, "an answer", with("state", preset)},
        {"the object id's error", 21, S_OK, "an answer", held},
        {"the object id's value", 22, E_OUTOFMEMORY, "null", {}},
        {"none: there are 22 writes", 23, S_OK, "an answer", held},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const standin::Outstanding before = standin::outstanding();
        standin::failSetValue(c.failingWrite);
        // Asks for no keys, as the listing takes its properties from the sensor's own list.
        const Outcome outcome = call(Operation::supportedSensors);
        standin::failSetValue(0);
        EXPECT_EQ(outcome.result, c.answer);
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(outcome.entries, c.entries);
        EXPECT_EQ(standin::outstanding(), before) << "something was made and kept";
    }
}

// A client's key list may fail to give a key or its count.
TEST_F(FailedAnswers, AKeyThatCannotBeFetchedIsSkippedUnlessItIsTheLast) {
    makeSensor();
    const HRESULT failure = FailingKeys::failure;
    const struct {
        const char* legend;
        Operation operation;
        std::vector<PROPERTYKEY> keys;
        // Positions counted from zero, so {1} is the middle one of three keys and the last one of
        // two.
        std::vector<DWORD> failingFetches;
        bool countFails;
        // The last fetch decides. With three keys and fetch 1 failing, fetch 2 succeeds and the
        // answer is S_OK, without a sign that a key was skipped. With two keys, fetch 1 is the
        // last and its failure is the answer, unless an earlier key already failed its read: then
        // S_FALSE stands.
        HRESULT answer;
        // When the call fails as a whole, the values read before the failure are dropped with the
        // set: the model was read in the second case, yet the output is null.
        std::string output;
        // A skipped key is absent and does not appear with an error, since the sensor never learnt
        // which key it was.
        Entries entries;
    } cases[] = {
        {"properties: a middle key",
         Operation::properties,
         {SENSOR_PROPERTY_MODEL, SENSOR_PROPERTY_STATE, SENSOR_PROPERTY_MIN_REPORT_INTERVAL},
         {1},
         false,
         S_OK,
         "an answer",
         {{"model", "string \"88\""}, {"minimum report interval", "ui4 100"}}},
        {"properties: the last key",
         Operation::properties,
         {SENSOR_PROPERTY_MODEL, SENSOR_PROPERTY_STATE},
         {1},
         false,
         failure,
         "null",
         {}},
        {"properties: the last key after a failed read",
         Operation::properties,
         {currentReportInterval(), SENSOR_PROPERTY_MODEL},
         {1},
         false,
         S_FALSE,
         "an answer",
         {{nameOf(currentReportInterval()), "error " + hex(notFound)}}},
        {"properties: the count",
         Operation::properties,
         {SENSOR_PROPERTY_MODEL},
         {},
         true,
         failure,
         "null",
         {}},
        {"data fields: a middle key",
         Operation::dataFields,
         {SENSOR_DATA_TYPE_LATITUDE_DEGREES, SENSOR_DATA_TYPE_SPEED_KNOTS,
          SENSOR_DATA_TYPE_LONGITUDE_DEGREES},
         {1},
         false,
         S_OK,
         "an answer",
         {{"latitude", "empty"}, {"longitude", "empty"}}},
        {"data fields: the last key",
         Operation::dataFields,
         {SENSOR_DATA_TYPE_LATITUDE_DEGREES, SENSOR_DATA_TYPE_SPEED_KNOTS},
         {1},
         false,
         failure,
         "null",
         {}},
        {"data fields: the count",
         Operation::dataFields,
         {SENSOR_DATA_TYPE_LATITUDE_DEGREES},
         {},
         true,
         failure,
         "null",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const ComPtr<IPortableDeviceKeyCollection> keys(
            newComObject<FailingKeys>(c.keys, c.failingFetches, c.countFails));
        // Stops the test if the list could not be made; a null list would be refused as a missing
        // argument and test something else.
        ASSERT_TRUE(keys);
        const standin::Outstanding before = standin::outstanding();
        const Outcome outcome = call(c.operation, keys.get());
        EXPECT_EQ(outcome.result, c.answer);
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(outcome.entries, c.entries);
        // Covers the cases where the value set had already been made when the count or the last
        // key failed.
        EXPECT_EQ(standin::outstanding(), before) << "something was made and kept";
    }
}

}  // namespace
}  // namespace torven
