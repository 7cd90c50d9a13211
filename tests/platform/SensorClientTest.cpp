/*
 * Drives SensorClient from the caller's side and checks what it sends, what it hands back and when
 * it calls back. Requests go from the client through a transport to a class extension and its fake
 * driver, which records them; events go the other way, from PostEvent or PostStateChange to the
 * client's callback. For malformed replies a CannedTransport takes the extension's place.
 * Connecting comes before subscribing, and CleanupFile ends what a file still holds.
 */
#include <standin/SensorClient.h>

#include "ComTestSupport.h"
#include "SensorTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace sensortest;
using standin::SensorClient;
using standin::SensorEvent;

class SensorClientTest : public comtest::InApartment {};

// The post calls take an LPWSTR, hence the cast; the literal behind it is read-only, so nothing
// may write through this pointer.
LPWSTR sensorName() { return const_cast<LPWSTR>(L"TorvenLocation"); }

// What the client sent, passed on to a class extension.
struct Observed {
    std::vector<ULONG> codes;

    // The returned function keeps this pointer and its own copy of inner, so the Observed must
    // stay in place and outlive the client that holds the transport.
    SensorClient::Transport around(SensorClient::Transport inner) {
        return [this, inner](IWDFFile* file, ULONG code, const void* in, size_t inSize, void* out,
                             size_t outSize, size_t* information) {
            codes.push_back(code);
            return inner(file, code, in, inSize, out, outSize, information);
        };
    }
};

TEST_F(SensorClientTest, EachOperationTakesItsCodeAndHandsBackTheDriversAnswer) {
    const ComPtr<IPortableDeviceKeyCollection> asked =
        keyList({SENSOR_DATA_TYPE_LATITUDE_DEGREES, SENSOR_DATA_TYPE_SPEED_KNOTS});
    ComPtr<IPortableDeviceValues> toWrite;
    ASSERT_EQ(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPortableDeviceValues, toWrite.putVoid()),
              S_OK);
    // The one property offered for writing. The driver is expected to refuse it inside the results
    // while the request as a whole succeeds.
    ASSERT_EQ(toWrite->SetStringValue(SENSOR_PROPERTY_FRIENDLY_NAME, L"renamed"), S_OK);

    // Requests that only fetch are expected under the read code, those that change a connection or
    // write a property under the read-write one.
    constexpr ULONG readOnly = IOCTL_WPD_MESSAGE_READ_ACCESS;
    constexpr ULONG readWrite = IOCTL_WPD_MESSAGE_READWRITE_ACCESS;
    // Lambdas with and without captures share the table through std::function. Those that capture
    // hold asked and toWrite by reference, so both are declared ahead of it.
    const struct {
        const char* legend;
        std::function<HRESULT(SensorClient&)> call;
        ULONG code;
        Operation reached;
    } cases[] = {
        {"connect", [](SensorClient& c) { return c.connect(L"TorvenLocation"); }, readWrite,
         Operation::connect},
        {"subscribe", [](SensorClient& c) { return c.subscribe(L"TorvenLocation"); }, readWrite,
         Operation::subscribe},
        {"unsubscribe", [](SensorClient& c) { return c.unsubscribe(L"TorvenLocation"); },
         readWrite, Operation::unsubscribe},
        {"disconnect", [](SensorClient& c) { return c.disconnect(L"TorvenLocation"); }, readWrite,
         Operation::disconnect},
        {"supported sensors",
         [](SensorClient& c) {
             ComPtr<IPortableDeviceValuesCollection> sensors;
             const HRESULT result = c.supportedSensors(sensors);
             DWORD count = 0;
             EXPECT_TRUE(sensors && SUCCEEDED(sensors->GetCount(&count)) && count == 1);
             return result;
         },
         readOnly, Operation::supportedSensors},
        {"supported properties",
         [](SensorClient& c) {
             ComPtr<IPortableDeviceKeyCollection> keys;
             const HRESULT result = c.supportedProperties(L"TorvenLocation", keys);
             PROPERTYKEY first{};
             EXPECT_TRUE(keys && SUCCEEDED(keys->GetAt(0, &first)) &&
                         first == SENSOR_PROPERTY_TYPE);
             return result;
         },
         readOnly, Operation::supportedProperties},
        {"supported data fields",
         [](SensorClient& c) {
             ComPtr<IPortableDeviceKeyCollection> keys;
             const HRESULT result = c.supportedDataFields(L"TorvenLocation", keys);
             PROPERTYKEY first{};
             EXPECT_TRUE(keys && SUCCEEDED(keys->GetAt(0, &first)) &&
                         first == SENSOR_DATA_TYPE_LATITUDE_DEGREES);
             return result;
         },
         readOnly, Operation::supportedDataFields},
        {"supported events",
         [](SensorClient& c) {
             std::vector<GUID> events;
             const HRESULT result = c.supportedEvents(L"TorvenLocation", events);
             EXPECT_EQ(events, (std::vector<GUID>{SENSOR_EVENT_DATA_UPDATED,
                                                  SENSOR_EVENT_STATE_CHANGED}));
             return result;
         },
         readOnly, Operation::supportedEvents},
        {"properties",
         [&](SensorClient& c) {
             ComPtr<IPortableDeviceValues> values;
             const HRESULT result = c.getProperties(L"TorvenLocation", asked.get(), values);
             ULONG speed = 0;
             EXPECT_TRUE(values &&
                         SUCCEEDED(values->GetUnsignedIntegerValue(SENSOR_DATA_TYPE_SPEED_KNOTS,
                                                                   &speed)) &&
                         speed == FakeDriver::valueOf(SENSOR_DATA_TYPE_SPEED_KNOTS));
             return result;
         },
         readOnly, Operation::getProperties},
        {"data fields",
         [&](SensorClient& c) {
             ComPtr<IPortableDeviceValues> values;
             const HRESULT result = c.getDataFields(L"TorvenLocation", asked.get(), values);
             DWORD count = 0;
             EXPECT_TRUE(values && SUCCEEDED(values->GetCount(&count)) && count == 2);
             return result;
         },
         readOnly, Operation::getDataFields},
        {"set properties",
         [&](SensorClient& c) {
             ComPtr<IPortableDeviceValues> results;
             const HRESULT result = c.setProperties(L"TorvenLocation", toWrite.get(), results);
             HRESULT refused = S_OK;
             EXPECT_TRUE(results &&
                         SUCCEEDED(results->GetErrorValue(SENSOR_PROPERTY_FRIENDLY_NAME,
                                                          &refused)) &&
                         refused == HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
             return result;
         },
         readWrite, Operation::setProperties},
    };
    // One client through the whole table, so that each connection change is in order.
    Bound bound = Bound::make();
    const ComPtr<IWDFFile> file = FakeFile::make();
    Observed observed;
    SensorClient client(observed.around(directTo(bound.extension.get())), file.get());
    for (const auto& row : cases) {
        SCOPED_TRACE(row.legend);
        // Both records start empty for each row; otherwise the second row, subscribe, would also
        // see connect's code and call and fail on a size of 2.
        observed.codes.clear();
        bound.driver->forget();
        EXPECT_EQ(row.call(client), S_OK);
        EXPECT_EQ(observed.codes, std::vector<ULONG>{row.code});
        const std::vector<Call> calls = bound.driver->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].operation, row.reached) << nameOf(calls[0].operation);
    }
}

// A transport that answers without a class extension, as told.
struct CannedTransport {
    HRESULT status = S_OK;
    size_t information = sizeof(Reply);
    Reply reply{};
    int calls = 0;

    // The lambda reads the fields through this when it is called, so they may be set up until
    // then, and the object must outlive the client.
    SensorClient::Transport operator()() {
        return [this](IWDFFile*, ULONG, const void*, size_t, void* out, size_t outSize,
                      size_t* written) {
            ++calls;
            EXPECT_EQ(outSize, sizeof(Reply));
            std::memcpy(out, &reply, sizeof reply);
            *written = information;
            return status;
        };
    }
};

// Makes an empty value set, owned by the caller. The check is an EXPECT because gtest's ASSERT
// macros return without a value and cannot be used in a function that returns one.
ComPtr<IPortableDeviceValues> someValues() {
    ComPtr<IPortableDeviceValues> values;
    EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPortableDeviceValues, values.putVoid()),
              S_OK);
    return values;
}

// The caller's output is emptied whenever the operation fails, even when it held
// something before.
TEST_F(SensorClientTest, AFailedOrUntrustworthyReplyLeavesTheOutputEmpty) {
    // The rows fail at different depths: transport status, byte count, the driver's result, then
    // the container. With sizeof(Reply) - 1 the status and result are both S_OK, yet E_UNEXPECTED
    // is due; S_FALSE counts as success and passes through with its set.
    const struct {
        const char* legend;
        HRESULT status;
        size_t information;
        HRESULT result;
        bool withContainer;  // the reply carries a value set nonetheless
        HRESULT expected;
    } cases[] = {
        {"the request failed", E_ACCESSDENIED, 0, S_OK, false, E_ACCESSDENIED},
        {"the reply is one byte short", S_OK, sizeof(Reply) - 1, S_OK, false, E_UNEXPECTED},
        {"nothing was written", S_OK, 0, S_OK, false, E_UNEXPECTED},
        {"the driver failed but handed out its set", S_OK, sizeof(Reply), E_FAIL, true, E_FAIL},
        {"a success without the set", S_OK, sizeof(Reply), S_OK, false, E_UNEXPECTED},
        {"a partial success", S_OK, sizeof(Reply), S_FALSE, true, S_FALSE},
    };
    const ComPtr<IWDFFile> file = FakeFile::make();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.legend);
        CannedTransport canned;
        canned.status = row.status;
        canned.information = row.information;
        canned.reply.result = row.result;
        if (row.withContainer) {
            canned.reply.values = someValues().detach();  // the client's to release
        }
        SensorClient client(canned(), file.get());
        // Filled beforehand, so an empty pointer after a failure shows that the client cleared it.
        ComPtr<IPortableDeviceValues> values = someValues();
        EXPECT_EQ(client.getDataFields(L"TorvenLocation", nullptr, values), row.expected);
        // SUCCEEDED is true for S_FALSE, so the partial success must keep its set, while the
        // E_FAIL row must not pass on the one the driver handed out.
        EXPECT_EQ(bool(values), SUCCEEDED(row.expected));
        EXPECT_EQ(canned.calls, 1);
    }
}

TEST_F(SensorClientTest, ASensorIdThatCannotTravelIsRefusedBeforeSending) {
    // The last id needs its explicit length: 6 letters, the terminator and 8 letters make 15.
    // Without it the constructor would stop at the terminator and pass plain Torven.
    const struct {
        const char* legend;
        std::wstring id;
        HRESULT expected;
    } cases[] = {
        {"the longest that fits", std::wstring(standin::sensorwire::maxSensorIdLength, L'a'),
         S_OK},
        {"one longer", std::wstring(standin::sensorwire::maxSensorIdLength + 1, L'a'),
         E_INVALIDARG},
        {"an embedded terminator", std::wstring(L"Torven\0Location", 15), E_INVALIDARG},
    };
    Bound bound = Bound::make();
    const ComPtr<IWDFFile> file = FakeFile::make();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.legend);
        bound.driver->forget();
        SensorClient client(directTo(bound.extension.get()), file.get());
        EXPECT_EQ(client.connect(row.id), row.expected);
        const std::vector<Call> calls = bound.driver->calls();
        // A refused id must leave the driver with no call at all, not merely return the error.
        ASSERT_EQ(calls.size(), SUCCEEDED(row.expected) ? 1u : 0u);
        if (!calls.empty()) {
            EXPECT_EQ(calls[0].sensorId, row.id);
        }
        // The rows share one file, so the connection made with the longest id is ended here rather
        // than carried into the next row.
        bound.extension->CleanupFile(file.get());
    }
}

TEST_F(SensorClientTest, AClientWithoutTransportAnswersUnexpected) {
    SensorClient client(nullptr, FakeFile::make().get());
    // Starts with one entry, to show that this output is emptied on failure too.
    std::vector<GUID> events{SENSOR_EVENT_DATA_UPDATED};
    EXPECT_EQ(client.supportedEvents(L"TorvenLocation", events), E_UNEXPECTED);
    EXPECT_TRUE(events.empty());
}

// ---------------------------------------------------------------------------------
// Events

struct Subscribed {
    Bound bound = Bound::make();
    ComPtr<IWDFFile> file = FakeFile::make();
    // Order matters: the client is built from the two members above it and, being last, is
    // destroyed first.
    SensorClient client{directTo(bound.extension.get()), file.get()};

    // Leaves the client connected and subscribed but without a callback. A constructor cannot use
    // ASSERT, so a failure here is recorded and the test goes on.
    Subscribed() {
        EXPECT_EQ(client.connect(L"TorvenLocation"), S_OK);
        EXPECT_EQ(client.subscribe(L"TorvenLocation"), S_OK);
    }

    // Posts one data event carrying the number that sequenceOf reads back. The temporary set lives
    // to the end of the full expression, so its raw pointer holds for the whole PostEvent call.
    void post(ULONG sequence) {
        EXPECT_EQ(bound.extension->PostEvent(
                      sensorName(), eventsOf({{SENSOR_EVENT_DATA_UPDATED, sequence}}).get()),
                  S_OK);
    }
};

// Posts four events around three changes of callback. Nothing here waits for delivery, so the
// callbacks must have run by the time PostEvent returns.
TEST_F(SensorClientTest, TheCallbackSeesTheEventsWhileItIsSet) {
    Subscribed subscribed;
    std::vector<std::string> seen;
    auto named = [&seen](const char* name) {
        return [&seen, name](const SensorEvent& event) {
            seen.push_back(name + std::string(" ") + std::to_string(sequenceOf(event)));
        };
    };
    subscribed.post(1);  // before any callback
    ASSERT_EQ(subscribed.client.setEventCallback(named("first")), S_OK);
    subscribed.post(2);
    ASSERT_EQ(subscribed.client.setEventCallback(named("second")), S_OK);
    subscribed.post(3);
    ASSERT_EQ(subscribed.client.setEventCallback(nullptr), S_OK);
    subscribed.post(4);
    // Events 1 and 4 met no callback and are gone: setting one later does not replay them, and a
    // replaced one gets nothing more.
    EXPECT_EQ(seen, (std::vector<std::string>{"first 2", "second 3"}));
}

TEST_F(SensorClientTest, AStateChangeArrivesAsAState) {
    Subscribed subscribed;
    std::vector<SensorState> states;
    subscribed.client.setEventCallback([&](const SensorEvent& event) {
        EXPECT_EQ(event.kind, SensorEvent::Kind::stateChanged);
        EXPECT_FALSE(event.values);
        states.push_back(event.state);
    });
    // READY is posted twice in a row and expected twice, so equal states are not merged.
    for (SensorState state : {SENSOR_STATE_INITIALIZING, SENSOR_STATE_NO_DATA, SENSOR_STATE_READY,
                              SENSOR_STATE_READY}) {
        EXPECT_EQ(subscribed.bound.extension->PostStateChange(sensorName(), state), S_OK);
    }
    EXPECT_EQ(states, (std::vector<SensorState>{SENSOR_STATE_INITIALIZING, SENSOR_STATE_NO_DATA,
                                                 SENSOR_STATE_READY, SENSOR_STATE_READY}));
}

TEST_F(SensorClientTest, ACallbackMayTakeItselfAwayAndKeepItsEvent) {
    Subscribed subscribed;
    ComPtr<IPortableDeviceValues> kept;
    int calls = 0;
    subscribed.client.setEventCallback([&](const SensorEvent& event) {
        ++calls;
        // The event is a reference lent for the call; this copy must keep the set usable after the
        // callback returns.
        kept = event.values;
        // Called from inside the callback being removed, so it must return without waiting for
        // that same call to end.
        EXPECT_EQ(subscribed.client.setEventCallback(nullptr), S_OK);
    });
    subscribed.post(5);
    subscribed.post(6);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(kept);
    ULONG sequence = 0;
    EXPECT_EQ(kept->GetUnsignedIntegerValue(SENSOR_DATA_TYPE_FIX_QUALITY, &sequence), S_OK);
    EXPECT_EQ(sequence, 5u);
}

TEST_F(SensorClientTest, AGoneClientIsCalledNoMoreAndGivesBackItsFile) {
    Bound bound = Bound::make();
    const ComPtr<IWDFFile> file = FakeFile::make();
    // Taken before the client or the extension has been given the file.
    const ULONG before = referencesOf(file.get());
    int calls = 0;
    {
        // The inner scope destroys the client with its callback still set and its file still
        // subscribed, so the destructor alone has to stop further calls.
        SensorClient client(directTo(bound.extension.get()), file.get());
        client.connect(L"TorvenLocation");
        client.subscribe(L"TorvenLocation");
        client.setEventCallback([&](const SensorEvent&) { ++calls; });
    }
    // Still subscribed: the file is open, only the client object is gone.
    EXPECT_EQ(bound.extension->PostStateChange(sensorName(), SENSOR_STATE_READY), S_OK);
    EXPECT_EQ(calls, 0);
    // The extension may hold references of its own while the file is connected, so the count is
    // compared only after the cleanup.
    bound.extension->CleanupFile(file.get());
    EXPECT_EQ(referencesOf(file.get()), before);
}

}  // namespace
