#include "ComTestSupport.h"
#include "SensorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace sensortest;
using standin::SensorEvent;
namespace wire = standin::sensorwire;

class SensorClassExtension : public comtest::InApartment {};

std::string named(const std::vector<Operation>& operations) {
    std::string text;
    for (Operation operation : operations) {
        text += std::string(text.empty() ? "" : ", ") + nameOf(operation);
    }
    return "[" + text + "]";
}

// ---------------------------------------------------------------------------------
// Routing

TEST_F(SensorClassExtension, EachCommandReachesItsDriverOperationWithTheClientsFile) {
    const ComPtr<IPortableDeviceKeyCollection> asked =
        keyList({SENSOR_PROPERTY_STATE, SENSOR_PROPERTY_TYPE});
    ComPtr<IPortableDeviceValues> toWrite;
    ASSERT_EQ(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPortableDeviceValues, toWrite.putVoid()),
              S_OK);
    ASSERT_EQ(toWrite->SetStringValue(SENSOR_PROPERTY_FRIENDLY_NAME, L"renamed"), S_OK);

    enum Expect { nothingElse, sensors, keys, values, events };
    const struct {
        const char* legend;
        std::vector<Command> before;  // sent first on the same file
        Command command;
        ULONG code;
        Operation reached;
        bool takesFile;
        IUnknown* input;
        Expect answered;
    } cases[] = {
        {"connect", {}, Command::connect, IOCTL_WPD_MESSAGE_READWRITE_ACCESS, Operation::connect,
         true, nullptr, nothingElse},
        {"disconnect after connect", {Command::connect}, Command::disconnect,
         IOCTL_WPD_MESSAGE_READWRITE_ACCESS, Operation::disconnect, true, nullptr, nothingElse},
        {"subscribe after connect", {Command::connect}, Command::subscribe,
         IOCTL_WPD_MESSAGE_READWRITE_ACCESS, Operation::subscribe, true, nullptr, nothingElse},
        {"unsubscribe after subscribe", {Command::connect, Command::subscribe},
         Command::unsubscribe, IOCTL_WPD_MESSAGE_READWRITE_ACCESS, Operation::unsubscribe, true,
         nullptr, nothingElse},
        {"supported sensors", {}, Command::supportedSensors, IOCTL_WPD_MESSAGE_READ_ACCESS,
         Operation::supportedSensors, false, nullptr, sensors},
        {"supported properties", {}, Command::supportedProperties, IOCTL_WPD_MESSAGE_READ_ACCESS,
         Operation::supportedProperties, false, nullptr, keys},
        {"supported data fields", {}, Command::supportedDataFields, IOCTL_WPD_MESSAGE_READ_ACCESS,
         Operation::supportedDataFields, false, nullptr, keys},
        {"supported events", {}, Command::supportedEvents, IOCTL_WPD_MESSAGE_READ_ACCESS,
         Operation::supportedEvents, false, nullptr, events},
        {"properties", {}, Command::getProperties, IOCTL_WPD_MESSAGE_READ_ACCESS,
         Operation::getProperties, true, asked.get(), values},
        {"data fields", {}, Command::getDataFields, IOCTL_WPD_MESSAGE_READ_ACCESS,
         Operation::getDataFields, true, asked.get(), values},
        {"a read with the read-write code", {}, Command::getProperties,
         IOCTL_WPD_MESSAGE_READWRITE_ACCESS, Operation::getProperties, true, asked.get(), values},
        {"set properties", {}, Command::setProperties, IOCTL_WPD_MESSAGE_READWRITE_ACCESS,
         Operation::setProperties, true, toWrite.get(), values},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.legend);
        Bound bound = Bound::make();
        const ComPtr<IWDFFile> file = FakeFile::make();
        for (Command first : row.before) {
            ASSERT_EQ(send(bound.extension.get(), file.get(), first).result, S_OK);
        }
        bound.driver->forget();

        Request request = requestFor(row.command, L"sensor-7");
        if (row.command == Command::setProperties) {
            request.values = toWrite.get();
        } else if (row.input != nullptr) {
            request.keys = asked.get();
        }
        const Answer answer = exchange(bound.extension.get(), file.get(), request, row.code);

        EXPECT_EQ(answer.completion.completions, 1);
        EXPECT_EQ(answer.completion.status, S_OK);
        EXPECT_EQ(answer.completion.information, sizeof(Reply));
        EXPECT_EQ(answer.result, S_OK);
        const std::vector<Call> calls = bound.driver->calls();
        ASSERT_EQ(calls.size(), 1u) << named(bound.driver->operations());
        EXPECT_EQ(calls[0].operation, row.reached) << nameOf(calls[0].operation);
        EXPECT_EQ(calls[0].file, row.takesFile ? file.get() : nullptr);
        if (row.command != Command::supportedSensors) {
            EXPECT_EQ(calls[0].sensorId, L"sensor-7");
        }
        EXPECT_EQ(calls[0].input, row.input);

        EXPECT_EQ(bool(answer.sensors), row.answered == sensors);
        EXPECT_EQ(bool(answer.keys), row.answered == keys);
        EXPECT_EQ(bool(answer.values), row.answered == values);
        EXPECT_EQ(answer.events.size(), row.answered == events ? 2u : 0u);
    }
}

TEST_F(SensorClassExtension, TheDriversAnswersReachTheClientAsTheDriverMadeThem) {
    Bound bound = Bound::make();
    const ComPtr<IWDFFile> file = FakeFile::make();

    Request ask = requestFor(Command::getDataFields);
    const ComPtr<IPortableDeviceKeyCollection> fields =
        keyList({SENSOR_DATA_TYPE_LATITUDE_DEGREES, SENSOR_DATA_TYPE_ERROR_RADIUS_METERS});
    ask.keys = fields.get();
    const Answer data = exchange(bound.extension.get(), file.get(), ask,
                                 IOCTL_WPD_MESSAGE_READ_ACCESS);
    ASSERT_TRUE(data.values);
    ULONG radius = 0;
    EXPECT_EQ(data.values->GetUnsignedIntegerValue(SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, &radius),
              S_OK);
    EXPECT_EQ(radius, FakeDriver::valueOf(SENSOR_DATA_TYPE_ERROR_RADIUS_METERS));

    const Answer events = send(bound.extension.get(), file.get(), Command::supportedEvents);
    ASSERT_EQ(events.events.size(), 2u);
    EXPECT_EQ(events.events[0], SENSOR_EVENT_DATA_UPDATED);
    EXPECT_EQ(events.events[1], SENSOR_EVENT_STATE_CHANGED);

    const Answer sensors = send(bound.extension.get(), file.get(), Command::supportedSensors);
    ASSERT_TRUE(sensors.sensors);
    DWORD count = 0;
    EXPECT_EQ(sensors.sensors->GetCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
}

// A driver may leave its answer container behind with a failure; the class extension
// gives it back (the leak check fails otherwise) and the client gets only the result.
TEST_F(SensorClassExtension, AFailedDriverAnswerCarriesItsResultAndNothingElse) {
    const struct {
        const char* legend;
        Command command;
        Operation failing;
        HRESULT result;
    } cases[] = {
        {"supported sensors", Command::supportedSensors, Operation::supportedSensors, E_FAIL},
        {"supported properties", Command::supportedProperties, Operation::supportedProperties,
         E_UNEXPECTED},
        {"supported data fields", Command::supportedDataFields, Operation::supportedDataFields,
         E_OUTOFMEMORY},
        {"supported events", Command::supportedEvents, Operation::supportedEvents, E_OUTOFMEMORY},
        {"properties", Command::getProperties, Operation::getProperties, E_INVALIDARG},
        {"data fields", Command::getDataFields, Operation::getDataFields, E_FAIL},
        {"set properties", Command::setProperties, Operation::setProperties, E_INVALIDARG},
        {"connect", Command::connect, Operation::connect, E_FAIL},
    };
    const ComPtr<IPortableDeviceKeyCollection> asked = keyList({SENSOR_PROPERTY_STATE});
    ComPtr<IPortableDeviceValues> toWrite;
    ASSERT_EQ(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPortableDeviceValues, toWrite.putVoid()),
              S_OK);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.legend);
        Bound bound = Bound::make();
        bound.driver->answer(row.failing, row.result);
        const ComPtr<IWDFFile> file = FakeFile::make();
        Request request = requestFor(row.command);
        request.keys = asked.get();
        request.values = toWrite.get();
        const Answer answer = exchange(bound.extension.get(), file.get(), request);
        EXPECT_EQ(answer.completion.status, S_OK);
        EXPECT_EQ(answer.result, row.result);
        EXPECT_FALSE(answer.sensors || answer.keys || answer.values);
        EXPECT_TRUE(answer.events.empty());
    }
}

TEST_F(SensorClassExtension, ASuccessWithoutTheAnswerIsNotPassedOnAsSuccess) {
    const Command commands[] = {Command::supportedSensors, Command::supportedProperties,
                                Command::supportedDataFields, Command::supportedEvents,
                                Command::getProperties, Command::getDataFields};
    Bound bound = Bound::make();
    bound.driver->answerWithoutContainer(true);
    const ComPtr<IWDFFile> file = FakeFile::make();
    for (Command command : commands) {
        const Answer answer = send(bound.extension.get(), file.get(), command);
        EXPECT_EQ(answer.result, E_UNEXPECTED) << "command " << static_cast<int>(command);
    }
}

// ---------------------------------------------------------------------------------
// Refused requests: completed with an error, the driver never asked.

TEST_F(SensorClassExtension, AMalformedOrForbiddenRequestIsRefusedWithoutAskingTheDriver) {
    Request unterminated = requestFor(Command::getProperties);
    std::fill(std::begin(unterminated.sensorId), std::end(unterminated.sensorId), L'x');

    const struct {
        const char* legend;
        Request request;
        size_t inSize;  // of the request; 0 with noInput: no input memory at all
        bool noInput;
        ULONG code;
        size_t outSize;
        HRESULT status;
    } cases[] = {
        {"input one byte short", requestFor(Command::connect), sizeof(Request) - 1, false,
         IOCTL_WPD_MESSAGE_READWRITE_ACCESS, sizeof(Reply), E_INVALIDARG},
        {"input of a single byte", requestFor(Command::getProperties), 1, false,
         IOCTL_WPD_MESSAGE_READ_ACCESS, sizeof(Reply), E_INVALIDARG},
        {"no input at all", requestFor(Command::connect), 0, true,
         IOCTL_WPD_MESSAGE_READWRITE_ACCESS, sizeof(Reply), E_INVALIDARG},
        {"command zero", requestFor(Command{}), sizeof(Request), false,
         IOCTL_WPD_MESSAGE_READWRITE_ACCESS, sizeof(Reply), E_INVALIDARG},
        {"command past the last", requestFor(Command(wire::lastCommand + 1)), sizeof(Request),
         false, IOCTL_WPD_MESSAGE_READWRITE_ACCESS, sizeof(Reply), E_INVALIDARG},
        {"sensor id without terminator", unterminated, sizeof(Request), false,
         IOCTL_WPD_MESSAGE_READ_ACCESS, sizeof(Reply), E_INVALIDARG},
        {"set properties read-only", requestFor(Command::setProperties), sizeof(Request), false,
         IOCTL_WPD_MESSAGE_READ_ACCESS, sizeof(Reply), E_ACCESSDENIED},
        {"connect read-only", requestFor(Command::connect), sizeof(Request), false,
         IOCTL_WPD_MESSAGE_READ_ACCESS, sizeof(Reply), E_ACCESSDENIED},
        {"subscribe read-only", requestFor(Command::subscribe), sizeof(Request), false,
         IOCTL_WPD_MESSAGE_READ_ACCESS, sizeof(Reply), E_ACCESSDENIED},
        {"disconnect read-only", requestFor(Command::disconnect), sizeof(Request), false,
         IOCTL_WPD_MESSAGE_READ_ACCESS, sizeof(Reply), E_ACCESSDENIED},
        {"unsubscribe read-only", requestFor(Command::unsubscribe), sizeof(Request), false,
         IOCTL_WPD_MESSAGE_READ_ACCESS, sizeof(Reply), E_ACCESSDENIED},
        {"reply one byte short", requestFor(Command::connect), sizeof(Request), false,
         IOCTL_WPD_MESSAGE_READWRITE_ACCESS, sizeof(Reply) - 1, wire::replyDoesNotFit},
        {"no reply buffer", requestFor(Command::getDataFields), sizeof(Request), false,
         IOCTL_WPD_MESSAGE_READ_ACCESS, 0, wire::replyDoesNotFit},
        {"another control code", requestFor(Command::connect), sizeof(Request), false, 0x222004,
         sizeof(Reply), wire::unsupportedCode},
    };
    Bound bound = Bound::make();
    const ComPtr<IWDFFile> file = FakeFile::make();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.legend);
        std::vector<unsigned char> reply(row.outSize, 0xA5);
        const Completion done =
            process(bound.extension.get(), file.get(), row.code,
                    row.noInput ? nullptr : &row.request, row.inSize,
                    reply.empty() ? nullptr : reply.data(), reply.size());
        EXPECT_EQ(done.completions, 1);
        EXPECT_EQ(done.status, row.status);
        EXPECT_EQ(done.information, 0u);
        EXPECT_EQ(std::count(reply.begin(), reply.end(), 0xA5), std::ptrdiff_t(reply.size()))
            << "the reply buffer was written";
        EXPECT_EQ(named(bound.driver->operations()), "[]");
    }
}

TEST_F(SensorClassExtension, ARequestWithoutAClientFileIsRefused) {
    Bound bound = Bound::make();
    const Answer answer = exchange(bound.extension.get(), nullptr, requestFor(Command::connect));
    EXPECT_EQ(answer.completion.status, E_INVALIDARG);
    EXPECT_EQ(named(bound.driver->operations()), "[]");
}

// ---------------------------------------------------------------------------------
// Life: Initialize, Uninitialize

TEST_F(SensorClassExtension, RequestsOutsideInitializeAndUninitializeAreNotReady) {
    const struct {
        const char* legend;
        bool initialize;
        bool uninitialize;
    } cases[] = {
        {"before Initialize", false, false},
        {"after Uninitialize", true, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.legend);
        ComPtr<ISensorClassExtension> extension =
            create<ISensorClassExtension>(CLSID_SensorClassExtension);
        ASSERT_TRUE(extension);
        const ComPtr<FakeDriver> driver = FakeDriver::make();
        const ComPtr<IUnknown> device = FakeDevice::make();
        if (row.initialize) {
            ASSERT_EQ(extension->Initialize(device.get(), driver.get()), S_OK);
        }
        if (row.uninitialize) {
            ASSERT_EQ(extension->Uninitialize(), S_OK);
        }
        const ComPtr<IWDFFile> file = FakeFile::make();
        const Command commands[] = {Command::connect, Command::getProperties};
        for (Command command : commands) {
            const Answer answer = send(extension.get(), file.get(), command);
            EXPECT_EQ(answer.completion.completions, 1);
            EXPECT_EQ(answer.completion.status, wire::notReady);
        }
        const ComPtr<IPortableDeviceValuesCollection> posted =
            eventsOf({{SENSOR_EVENT_DATA_UPDATED, 1}});
        // Posts are answered as the platform answers them before Initialize.
        EXPECT_EQ(extension->PostEvent(const_cast<LPWSTR>(L"TorvenLocation"), posted.get()),
                  HRESULT_FROM_WIN32(1003));
        EXPECT_EQ(
            extension->PostStateChange(const_cast<LPWSTR>(L"TorvenLocation"), SENSOR_STATE_READY),
            HRESULT_FROM_WIN32(1003));
        EXPECT_EQ(named(driver->operations()), "[]");
    }
}

class NotADriver final : public ComObject<NotADriver, IUnknown> {};

TEST_F(SensorClassExtension, InitializeRefusesWhatIsNotADeviceAndADriver) {
    const ComPtr<FakeDriver> driver = FakeDriver::make();
    const ComPtr<IUnknown> device = FakeDevice::make();
    const ComPtr<IUnknown> stranger(static_cast<IUnknown*>(torven::newComObject<NotADriver>()));
    const struct {
        const char* legend;
        IUnknown* device;
        IUnknown* driver;
        HRESULT expected;
    } cases[] = {
        {"no device", nullptr, driver.get(), E_INVALIDARG},
        {"no driver", device.get(), nullptr, E_INVALIDARG},
        {"a driver without ISensorDriver", device.get(), stranger.get(), E_NOINTERFACE},
    };
    const ULONG driverBefore = referencesOf(driver.get());
    const ULONG deviceBefore = referencesOf(device.get());
    for (const auto& row : cases) {
        SCOPED_TRACE(row.legend);
        ComPtr<ISensorClassExtension> extension =
            create<ISensorClassExtension>(CLSID_SensorClassExtension);
        EXPECT_EQ(extension->Initialize(row.device, row.driver), row.expected);
        EXPECT_EQ(referencesOf(driver.get()), driverBefore) << "a reference kept on failure";
        EXPECT_EQ(referencesOf(device.get()), deviceBefore) << "a reference kept on failure";
        EXPECT_EQ(send(extension.get(), FakeFile::make().get(), Command::connect).completion.status,
                  wire::notReady);
    }
}

TEST_F(SensorClassExtension, ASecondInitializeKeepsTheFirstDriver) {
    Bound bound = Bound::make();
    const ComPtr<FakeDriver> other = FakeDriver::make();
    const ULONG otherBefore = referencesOf(other.get());
    EXPECT_EQ(bound.extension->Initialize(bound.device.get(), other.get()), E_UNEXPECTED);
    EXPECT_EQ(referencesOf(other.get()), otherBefore);
    send(bound.extension.get(), FakeFile::make().get(), Command::connect);
    EXPECT_EQ(named(bound.driver->operations()), "[connect]");
    EXPECT_EQ(named(other->operations()), "[]");
}

TEST_F(SensorClassExtension, UninitializeGivesBackTheDriverTheDeviceAndTheClientsFiles) {
    ComPtr<ISensorClassExtension> extension =
        create<ISensorClassExtension>(CLSID_SensorClassExtension);
    const ComPtr<FakeDriver> driver = FakeDriver::make();
    const ComPtr<IUnknown> device = FakeDevice::make();
    const ComPtr<IWDFFile> file = FakeFile::make();
    const ULONG driverBefore = referencesOf(driver.get());
    const ULONG deviceBefore = referencesOf(device.get());
    const ULONG fileBefore = referencesOf(file.get());

    ASSERT_EQ(extension->Initialize(device.get(), driver.get()), S_OK);
    EXPECT_GT(referencesOf(device.get()), deviceBefore) << "the device is kept while initialised";
    ASSERT_EQ(send(extension.get(), file.get(), Command::connect).result, S_OK);
    ASSERT_EQ(send(extension.get(), file.get(), Command::subscribe).result, S_OK);
    ASSERT_EQ(extension->Uninitialize(), S_OK);

    EXPECT_EQ(referencesOf(driver.get()), driverBefore);
    EXPECT_EQ(referencesOf(device.get()), deviceBefore);
    EXPECT_EQ(referencesOf(file.get()), fileBefore);
    // The clients are forgotten with the driver: a cleanup asks nothing of anyone.
    driver->forget();
    extension->CleanupFile(file.get());
    EXPECT_EQ(named(driver->operations()), "[]");
}

// ---------------------------------------------------------------------------------
// Connections and subscriptions, and what a cleanup undoes

TEST_F(SensorClassExtension, CleanupUndoesWhatTheClientLeftAndNothingElse) {
    struct Step {
        Command command;
        HRESULT result;
    };
    const struct {
        const char* legend;
        std::vector<Step> steps;
        Operation failing;  // answered E_FAIL by the driver; wpdMessage for none
        std::vector<Operation> reached;
        std::vector<Operation> cleanup;
    } cases[] = {
        {"connected and subscribed",
         {{Command::connect, S_OK}, {Command::subscribe, S_OK}},
         Operation::wpdMessage,
         {Operation::connect, Operation::subscribe},
         {Operation::unsubscribe, Operation::disconnect}},
        {"connected only",
         {{Command::connect, S_OK}},
         Operation::wpdMessage,
         {Operation::connect},
         {Operation::disconnect}},
        {"left by itself",
         {{Command::connect, S_OK},
          {Command::subscribe, S_OK},
          {Command::unsubscribe, S_OK},
          {Command::disconnect, S_OK}},
         Operation::wpdMessage,
         {Operation::connect, Operation::subscribe, Operation::unsubscribe, Operation::disconnect},
         {}},
        {"a disconnect withdraws the subscription first",
         {{Command::connect, S_OK}, {Command::subscribe, S_OK}, {Command::disconnect, S_OK}},
         Operation::wpdMessage,
         {Operation::connect, Operation::subscribe, Operation::unsubscribe, Operation::disconnect},
         {}},
        {"a second connect is not passed on",
         {{Command::connect, S_OK}, {Command::connect, S_FALSE}},
         Operation::wpdMessage,
         {Operation::connect},
         {Operation::disconnect}},
        {"a second subscribe is not passed on",
         {{Command::connect, S_OK}, {Command::subscribe, S_OK}, {Command::subscribe, S_FALSE}},
         Operation::wpdMessage,
         {Operation::connect, Operation::subscribe},
         {Operation::unsubscribe, Operation::disconnect}},
        {"a connect the driver refused",
         {{Command::connect, E_FAIL}},
         Operation::connect,
         {Operation::connect},
         {}},
        {"a subscribe the driver refused",
         {{Command::connect, S_OK}, {Command::subscribe, E_FAIL}},
         Operation::subscribe,
         {Operation::connect, Operation::subscribe},
         {Operation::disconnect}},
        {"subscribe before connect",
         {{Command::subscribe, E_UNEXPECTED}},
         Operation::wpdMessage,
         {},
         {}},
        {"disconnect without connect",
         {{Command::disconnect, E_UNEXPECTED}},
         Operation::wpdMessage,
         {},
         {}},
        {"unsubscribe without subscribe",
         {{Command::connect, S_OK}, {Command::unsubscribe, E_UNEXPECTED}},
         Operation::wpdMessage,
         {Operation::connect},
         {Operation::disconnect}},
        {"a disconnect the driver refused leaves the client connected",
         {{Command::connect, S_OK}, {Command::disconnect, E_FAIL}},
         Operation::disconnect,
         {Operation::connect, Operation::disconnect},
         {Operation::disconnect}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.legend);
        Bound bound = Bound::make();
        const ComPtr<IWDFFile> file = FakeFile::make();
        // Another client, so that a cleanup that speaks for the wrong file shows.
        const ComPtr<IWDFFile> bystander = FakeFile::make();
        ASSERT_EQ(send(bound.extension.get(), bystander.get(), Command::connect).result, S_OK);
        ASSERT_EQ(send(bound.extension.get(), bystander.get(), Command::subscribe).result, S_OK);
        bound.driver->forget();
        if (row.failing != Operation::wpdMessage) {
            bound.driver->answer(row.failing, E_FAIL);
        }

        for (const Step& step : row.steps) {
            EXPECT_EQ(send(bound.extension.get(), file.get(), step.command).result, step.result)
                << "command " << static_cast<int>(step.command);
        }
        EXPECT_EQ(named(bound.driver->operations()), named(row.reached));
        bound.driver->forget();

        EXPECT_EQ(bound.extension->CleanupFile(file.get()), S_OK);
        EXPECT_EQ(named(bound.driver->operations()), named(row.cleanup));
        for (const Call& call : bound.driver->calls()) {
            EXPECT_EQ(call.file, file.get()) << "a cleanup spoke for another client";
            EXPECT_EQ(call.sensorId, L"TorvenLocation");
        }
        bound.driver->forget();
        EXPECT_EQ(bound.extension->CleanupFile(file.get()), S_OK);
        EXPECT_EQ(named(bound.driver->operations()), "[]") << "a second cleanup";
    }
}

TEST_F(SensorClassExtension, CleanupSpeaksWithTheSensorIdsTheClientUsed) {
    Bound bound = Bound::make();
    const ComPtr<IWDFFile> file = FakeFile::make();
    ASSERT_EQ(exchange(bound.extension.get(), file.get(), requestFor(Command::connect, L"one"))
                  .result,
              S_OK);
    ASSERT_EQ(exchange(bound.extension.get(), file.get(), requestFor(Command::subscribe, L"two"))
                  .result,
              S_OK);
    bound.driver->forget();
    bound.extension->CleanupFile(file.get());
    const std::vector<Call> calls = bound.driver->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].sensorId, L"two");
    EXPECT_EQ(calls[1].sensorId, L"one");
}

// ---------------------------------------------------------------------------------
// Events

// Records every event a file's callback receives.
struct Recorder {
    explicit Recorder(IWDFFile* watched)
        : file(watched),
          sink(wire::openEventSink(watched, [this](const SensorEvent& event) {
              received.push_back(event);
          })) {}
    ~Recorder() { wire::closeEventSink(file, sink); }

    IWDFFile* file;
    std::vector<SensorEvent> received;
    std::shared_ptr<wire::EventSink> sink;
};

LPWSTR sensorName() { return const_cast<LPWSTR>(L"TorvenLocation"); }

TEST_F(SensorClassExtension, EventsReachSubscribedClientsOnlyInPostingOrder) {
    Bound bound = Bound::make();
    ISensorClassExtension* extension = bound.extension.get();
    const struct {
        const char* legend;
        std::vector<Command> commands;
        bool receives;
    } clients[] = {
        {"subscribed", {Command::connect, Command::subscribe}, true},
        {"subscribed later too", {Command::connect, Command::subscribe}, true},
        {"connected only", {Command::connect}, false},
        {"unsubscribed", {Command::connect, Command::subscribe, Command::unsubscribe}, false},
        {"disconnected", {Command::connect, Command::subscribe, Command::disconnect}, false},
        {"cleaned up", {Command::connect, Command::subscribe}, false},
        {"never connected", {}, false},
    };
    std::vector<ComPtr<IWDFFile>> files;
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (const auto& client : clients) {
        files.push_back(FakeFile::make());
        recorders.push_back(std::make_unique<Recorder>(files.back().get()));
        for (Command command : client.commands) {
            ASSERT_EQ(send(extension, files.back().get(), command).result, S_OK) << client.legend;
        }
    }
    extension->CleanupFile(files[5].get());

    const GUID otherEvent = {0x1b2c3d4e, 0x0001, 0x4002, {0x80, 0x03, 0, 0, 0, 0, 0, 0x42}};
    EXPECT_EQ(extension->PostEvent(sensorName(), eventsOf({{SENSOR_EVENT_DATA_UPDATED, 1}}).get()),
              S_OK);
    EXPECT_EQ(extension->PostStateChange(sensorName(), SENSOR_STATE_INITIALIZING), S_OK);
    EXPECT_EQ(extension->PostEvent(sensorName(), eventsOf({{SENSOR_EVENT_DATA_UPDATED, 2},
                                                           {otherEvent, 3}})
                                                     .get()),
              S_OK);
    EXPECT_EQ(extension->PostStateChange(sensorName(), SENSOR_STATE_READY), S_OK);

    for (size_t c = 0; c < std::size(clients); ++c) {
        SCOPED_TRACE(clients[c].legend);
        const std::vector<SensorEvent>& got = recorders[c]->received;
        if (!clients[c].receives) {
            EXPECT_TRUE(got.empty()) << got.size() << " events";
            continue;
        }
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got[0].kind, SensorEvent::Kind::dataUpdated);
        EXPECT_EQ(sequenceOf(got[0]), 1u);
        EXPECT_EQ(got[1].kind, SensorEvent::Kind::stateChanged);
        EXPECT_EQ(got[1].state, SENSOR_STATE_INITIALIZING);
        EXPECT_EQ(got[2].kind, SensorEvent::Kind::dataUpdated);
        EXPECT_EQ(sequenceOf(got[2]), 2u);
        EXPECT_EQ(got[3].kind, SensorEvent::Kind::other);
        EXPECT_EQ(got[3].eventId, otherEvent);
        EXPECT_EQ(sequenceOf(got[3]), 3u);
        EXPECT_EQ(got[4].kind, SensorEvent::Kind::stateChanged);
        EXPECT_EQ(got[4].state, SENSOR_STATE_READY);
        for (const SensorEvent& event : got) {
            EXPECT_EQ(event.sensorId, L"TorvenLocation");
        }
    }
}

// The driver clears and refills one set for every event; what a client was handed
// must not change under it.
TEST_F(SensorClassExtension, EachClientKeepsItsOwnCopyOfAnEvent) {
    Bound bound = Bound::make();
    const ComPtr<IWDFFile> first = FakeFile::make();
    const ComPtr<IWDFFile> second = FakeFile::make();
    Recorder one(first.get());
    Recorder two(second.get());
    for (IWDFFile* file : {first.get(), second.get()}) {
        send(bound.extension.get(), file, Command::connect);
        send(bound.extension.get(), file, Command::subscribe);
    }
    const ComPtr<IPortableDeviceValuesCollection> posted =
        eventsOf({{SENSOR_EVENT_DATA_UPDATED, 7}});
    ASSERT_EQ(bound.extension->PostEvent(sensorName(), posted.get()), S_OK);
    ComPtr<IPortableDeviceValues> driversSet;
    ASSERT_EQ(posted->GetAt(0, driversSet.put()), S_OK);
    driversSet->Clear();

    ASSERT_EQ(one.received.size(), 1u);
    ASSERT_EQ(two.received.size(), 1u);
    EXPECT_NE(one.received[0].values.get(), driversSet.get());
    EXPECT_NE(one.received[0].values.get(), two.received[0].values.get());
    EXPECT_EQ(sequenceOf(one.received[0]), 7u);
    one.received[0].values->Clear();
    EXPECT_EQ(sequenceOf(two.received[0]), 7u);
    GUID eventId{};
    EXPECT_EQ(two.received[0].values->GetGuidValue(SENSOR_EVENT_PARAMETER_EVENT_ID, &eventId),
              S_OK);
    EXPECT_EQ(eventId, SENSOR_EVENT_DATA_UPDATED);
}

TEST_F(SensorClassExtension, ARefusedPostDeliversNothing) {
    Bound bound = Bound::make();
    const ComPtr<IWDFFile> file = FakeFile::make();
    Recorder recorder(file.get());
    send(bound.extension.get(), file.get(), Command::connect);
    send(bound.extension.get(), file.get(), Command::subscribe);

    // The first set is sound: a post is checked whole before any of it goes out.
    const ComPtr<IPortableDeviceValuesCollection> oneUnnamed =
        eventsOf({{SENSOR_EVENT_DATA_UPDATED, 1}, {SENSOR_EVENT_DATA_UPDATED, 2}});
    ComPtr<IPortableDeviceValues> second;
    ASSERT_EQ(oneUnnamed->GetAt(1, second.put()), S_OK);
    ASSERT_EQ(second->RemoveValue(SENSOR_EVENT_PARAMETER_EVENT_ID), S_OK);
    const ComPtr<IPortableDeviceValuesCollection> sound =
        eventsOf({{SENSOR_EVENT_DATA_UPDATED, 3}});
    const ComPtr<IPortableDeviceValuesCollection> untimed =
        eventsOf({{SENSOR_EVENT_DATA_UPDATED, 4}});
    ComPtr<IPortableDeviceValues> untimedSet;
    ASSERT_EQ(untimed->GetAt(0, untimedSet.put()), S_OK);
    ASSERT_EQ(untimedSet->RemoveValue(SENSOR_DATA_TYPE_TIMESTAMP), S_OK);
    const ComPtr<IPortableDeviceValuesCollection> empty = eventsOf({});

    const struct {
        const char* legend;
        std::function<HRESULT()> post;
        bool copyFails;
        HRESULT expected;
    } cases[] = {
        {"a set without its event id",
         [&] { return bound.extension->PostEvent(sensorName(), oneUnnamed.get()); }, false,
         E_INVALIDARG},
        {"no collection", [&] { return bound.extension->PostEvent(sensorName(), nullptr); }, false,
         E_POINTER},
        {"no sensor id", [&] { return bound.extension->PostEvent(nullptr, sound.get()); }, false,
         E_POINTER},
        {"an empty collection", [&] { return bound.extension->PostEvent(sensorName(), empty.get()); },
         false, E_INVALIDARG},
        {"a set without its timestamp",
         [&] { return bound.extension->PostEvent(sensorName(), untimed.get()); }, false,
         E_INVALIDARG},
        {"the client's copy cannot be made",
         [&] { return bound.extension->PostEvent(sensorName(), sound.get()); }, true,
         E_OUTOFMEMORY},
        {"a state past the last",
         [&] {
             return bound.extension->PostStateChange(
                 sensorName(), static_cast<SensorState>(SENSOR_STATE_MAX + 1));
         },
         false, E_INVALIDARG},
        {"a state change without sensor id",
         [&] { return bound.extension->PostStateChange(nullptr, SENSOR_STATE_READY); }, false,
         E_POINTER},
    };
    for (const auto& row : cases) {
        standin::failCreateInstance(CLSID_PortableDeviceValues, row.copyFails ? 1 : 0);
        EXPECT_EQ(row.post(), row.expected) << row.legend;
        EXPECT_TRUE(recorder.received.empty()) << row.legend;
    }
}

// The class extension's lock is not held while a callback runs: a callback that
// sends a request, or posts, gets through, and what it posted arrives after it.
TEST_F(SensorClassExtension, ACallbackMayCallBackIntoTheClassExtension) {
    Bound bound = Bound::make();
    ISensorClassExtension* extension = bound.extension.get();
    const ComPtr<IWDFFile> file = FakeFile::make();
    send(extension, file.get(), Command::connect);
    send(extension, file.get(), Command::subscribe);

    std::vector<std::string> seen;
    std::shared_ptr<wire::EventSink> sink =
        wire::openEventSink(file.get(), [&](const SensorEvent& event) {
            if (event.kind == SensorEvent::Kind::dataUpdated) {
                seen.push_back("data");
                EXPECT_EQ(extension->PostStateChange(sensorName(), SENSOR_STATE_NO_DATA), S_OK);
                seen.push_back("posted");
            } else {
                seen.push_back("state");
                const Answer answer = send(extension, file.get(), Command::unsubscribe);
                EXPECT_EQ(answer.result, S_OK);
            }
        });
    EXPECT_EQ(extension->PostEvent(sensorName(), eventsOf({{SENSOR_EVENT_DATA_UPDATED, 1}}).get()),
              S_OK);
    // By then the client has unsubscribed: the post reaches no one.
    EXPECT_EQ(extension->PostEvent(sensorName(), eventsOf({{SENSOR_EVENT_DATA_UPDATED, 2}}).get()),
              S_FALSE);
    wire::closeEventSink(file.get(), sink);

    EXPECT_EQ(seen, (std::vector<std::string>{"data", "posted", "state"}));
    EXPECT_EQ(named(bound.driver->operations()), "[connect, subscribe, unsubscribe]");
}

}  // namespace
