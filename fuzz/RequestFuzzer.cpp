// fuzz-requests: random sequences of client requests through the sensor class
// extension into a live sensor while the position library streams a drive.
//
// Each input is a fresh sensor behind a fresh class extension and three client
// files. The input chooses, request by request: connect, disconnect, subscribe and
// unsubscribe on one of the files; property and data-field reads with arbitrary
// keys; property writes with arbitrary values; the four listings; a file's cleanup
// (its successor takes its place); malformed requests (short buffers, unknown
// commands, an unterminated sensor id, the read-only code for a change); and a
// pause that lets the stream deliver. The first connection starts the stand-in
// position library on a drive file of its own, cut at random, so that deliveries
// run beside the requests.
//
// What must hold: every request is completed exactly once; the sensor's client and
// subscription counts never go below zero and always equal what the files have
// connected and subscribed (the class extension keeps that per file); a failed
// reply hands nothing out. At the end every file is cleaned up, the counts are
// zero, and once the sensor is gone everything it took is given back.
#include "FrameworkFakes.h"
#include "SensorHarness.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <platform/Sensors.h>
#include <standin/SensorMessages.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace torven::fuzz;
using frameworkfakes::FakeDevice;
using frameworkfakes::FakeFile;
using frameworkfakes::FakeMemory;

// A second completion is counted, and the count checked after each request.
struct CountSecondCompletion {
    static void completedAgain() {}
};
using FakeRequest = frameworkfakes::FakeRequestOf<CountSecondCompletion>;
using standin::sensorwire::Command;
using standin::sensorwire::Reply;
using standin::sensorwire::Request;
using torven::ComPtr;

constexpr std::size_t fileCount = 3;

struct ClientFile {
    ComPtr<IWDFFile> file = FakeFile::make();
    bool connected = false;
    bool subscribed = false;
};

class Session {
public:
    Session(FuzzedDataProvider& input, torven::LocationSensor& sensor,
            ISensorClassExtension* extension)
        : in(input), sensor(sensor), extension(extension) {}

    void step() {
        switch (in.ConsumeIntegralInRange<int>(0, 13)) {
        case 0:
            change(Command::connect);
            break;
        case 1:
            change(Command::disconnect);
            break;
        case 2:
            change(Command::subscribe);
            break;
        case 3:
            change(Command::unsubscribe);
            break;
        case 4:
            read(Command::getProperties);
            break;
        case 5:
            read(Command::getDataFields);
            break;
        case 6:
            write();
            break;
        case 7:
            ask(Command::supportedSensors);
            break;
        case 8:
            ask(Command::supportedProperties);
            break;
        case 9:
            ask(Command::supportedDataFields);
            break;
        case 10:
            ask(Command::supportedEvents);
            break;
        case 11:
            cleanUp(pickFile());
            break;
        case 12:
            malformed();
            break;
        default:
            Sleep(in.ConsumeIntegralInRange<DWORD>(0, 2));
            break;
        }
        checkCounts();
    }

    void cleanUpAll() {
        for (ClientFile& client : files) {
            cleanUp(client);
        }
        checkCounts();
    }

private:
    ClientFile& pickFile() {
        return files[in.ConsumeIntegralInRange<std::size_t>(0, fileCount - 1)];
    }

    // Mostly the sensor's own id; sometimes another, which is answered alike.
    Request requestFor(Command command) {
        Request request{};
        request.command = static_cast<ULONG>(command);
        std::wstring id = L"TorvenLocation";
        if (in.ConsumeBool()) {
            const std::string bytes =
                in.ConsumeRandomLengthString(standin::sensorwire::maxSensorIdLength);
            id.assign(bytes.begin(), bytes.end());
        }
        std::wcsncpy(request.sensorId, id.c_str(), standin::sensorwire::maxSensorIdLength);
        return request;
    }

    // Sends one request and checks that it was completed once. The reply is read
    // only when the whole of it was written.
    bool send(ClientFile& client, ULONG code, const void* request, std::size_t inSize,
              std::size_t outSize, Reply& reply) {
        std::vector<unsigned char> input(inSize);
        if (inSize != 0) {
            std::memcpy(input.data(), request, std::min(inSize, sizeof(Request)));
        }
        std::vector<unsigned char> output(outSize);
        ComPtr<FakeRequest> made(torven::newComObject<FakeRequest>(
            code, FakeMemory::over(input.data(), inSize), inSize,
            FakeMemory::over(output.data(), outSize), outSize, client.file));
        if (extension->ProcessIoControl(made.get()) != S_OK) {
            fail("ProcessIoControl did not take a request");
        }
        if (made->completed() != 1) {
            fail(made->completed() == 0 ? "a request was never completed"
                                        : "a request was completed more than once");
        }
        if (made->status != S_OK || made->information != sizeof(Reply) || outSize < sizeof(Reply)) {
            return false;
        }
        std::memcpy(&reply, output.data(), sizeof reply);
        return true;
    }

    // Takes over what a reply hands out, and checks that a failed one hands out
    // nothing.
    static void takeReply(const Reply& reply) {
        ComPtr<IPortableDeviceValuesCollection> sensors;
        ComPtr<IPortableDeviceKeyCollection> keys;
        ComPtr<IPortableDeviceValues> values;
        sensors.attach(reply.sensors);
        keys.attach(reply.keys);
        values.attach(reply.values);
        if (reply.events != nullptr) {
            CoTaskMemFree(reply.events);
        }
        if (FAILED(reply.result) && (reply.sensors != nullptr || reply.keys != nullptr ||
                                     reply.values != nullptr || reply.events != nullptr)) {
            fail("a failed reply handed something out");
        }
    }

    bool exchange(ClientFile& client, const Request& request, Reply& reply,
                  ULONG code = IOCTL_WPD_MESSAGE_READWRITE_ACCESS) {
        const bool replied = send(client, code, &request, sizeof request, sizeof reply, reply);
        if (replied) {
            takeReply(reply);
        }
        return replied;
    }

    // The class extension keeps each file's connection and subscription and asks
    // the driver only for a change; this follows it.
    void change(Command command) {
        ClientFile& client = pickFile();
        Reply reply{};
        if (!exchange(client, requestFor(command), reply) || FAILED(reply.result) ||
            reply.result == S_FALSE) {
            return;
        }
        switch (command) {
        case Command::connect:
            client.connected = true;
            break;
        case Command::disconnect:
            client.connected = false;
            client.subscribed = false;
            break;
        case Command::subscribe:
            client.subscribed = true;
            break;
        default:
            client.subscribed = false;
            break;
        }
    }

    // A key of one of the property sets the sensor knows, or of none, with any id.
    PROPERTYKEY anyKey() {
        static const GUID sets[] = {
            SENSOR_PROPERTY_STATE.fmtid,          SENSOR_DATA_TYPE_LOCATION_GUID,
            SENSOR_DATA_TYPE_TIMESTAMP.fmtid,     WPD_OBJECT_ID.fmtid,
            WPD_FUNCTIONAL_OBJECT_CATEGORY.fmtid, GUID_NULL,
        };
        PROPERTYKEY key{};
        const std::size_t set = in.ConsumeIntegralInRange<std::size_t>(0, std::size(sets));
        if (set < std::size(sets)) {
            key.fmtid = sets[set];
        } else {
            key.fmtid = guidOf(in.ConsumeBytes<std::uint8_t>(sizeof key.fmtid));
        }
        key.pid = in.ConsumeBool() ? in.ConsumeIntegralInRange<DWORD>(0, 30)
                                   : in.ConsumeIntegral<DWORD>();
        return key;
    }

    void read(Command command) {
        ComPtr<IPortableDeviceKeyCollection> keys;
        if (FAILED(
                CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER,
                                 torven::iidOf<IPortableDeviceKeyCollection>(), keys.putVoid()))) {
            fail("no key collection");
        }
        const int count = in.ConsumeIntegralInRange<int>(0, 6);
        for (int i = 0; i < count; ++i) {
            keys->Add(anyKey());
        }
        Request request = requestFor(command);
        request.keys = keys.get();
        Reply reply{};
        // A read may use the read-only code as well.
        exchange(
            pickFile(), request, reply,
            in.ConsumeBool() ? IOCTL_WPD_MESSAGE_READ_ACCESS : IOCTL_WPD_MESSAGE_READWRITE_ACCESS);
    }

    // One value of a type chosen by the input.
    void anyValue(PROPVARIANT& value) {
        PropVariantInit(&value);
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            break;
        case 1:
            value.vt = VT_UI4;
            value.ulVal = in.ConsumeIntegral<ULONG>();
            break;
        case 2:
            value.vt = VT_R8;
            value.dblVal = in.ConsumeFloatingPoint<double>();
            break;
        case 3: {
            const std::string bytes = in.ConsumeRandomLengthString(64);
            const std::wstring wide(bytes.begin(), bytes.end());
            setString(value, wide);
            break;
        }
        case 4: {
            InitPropVariantFromCLSID(guidOf(in.ConsumeBytes<std::uint8_t>(sizeof(GUID))), &value);
            break;
        }
        case 5: {
            const std::vector<std::uint8_t> bytes =
                in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
            InitPropVariantFromBuffer(bytes.data(), static_cast<UINT>(bytes.size()), &value);
            break;
        }
        case 6:
            value.vt = VT_BOOL;
            value.boolVal = in.ConsumeBool() ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        default:
            value.vt = VT_I4;
            value.lVal = in.ConsumeIntegral<LONG>();
            break;
        }
    }

    void write() {
        ComPtr<IPortableDeviceValues> values;
        if (FAILED(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                                    torven::iidOf<IPortableDeviceValues>(), values.putVoid()))) {
            fail("no value set");
        }
        const int count = in.ConsumeIntegralInRange<int>(0, 5);
        for (int i = 0; i < count; ++i) {
            torven::PropVariant value;
            anyValue(*value.put());
            values->SetValue(anyKey(), value.get());
        }
        Request request = requestFor(Command::setProperties);
        request.values = values.get();
        Reply reply{};
        exchange(pickFile(), request, reply);
    }

    void ask(Command command) {
        Reply reply{};
        exchange(
            pickFile(), requestFor(command), reply,
            in.ConsumeBool() ? IOCTL_WPD_MESSAGE_READ_ACCESS : IOCTL_WPD_MESSAGE_READWRITE_ACCESS);
    }

    // A cleaned-up file is closed; a new client's file takes its place.
    void cleanUp(ClientFile& client) {
        extension->CleanupFile(client.file.get());
        client = ClientFile{};
    }

    // Requests the class extension refuses before they reach the driver, and
    // changes sent with the read-only code.
    void malformed() {
        ClientFile& client = pickFile();
        Request request = requestFor(static_cast<Command>(in.ConsumeIntegralInRange<ULONG>(0, 13)));
        if (in.ConsumeBool()) {
            std::fill(std::begin(request.sensorId), std::end(request.sensorId), L'T');
        }
        std::size_t inSize = sizeof request;
        std::size_t outSize = sizeof(Reply);
        ULONG code = IOCTL_WPD_MESSAGE_READWRITE_ACCESS;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            inSize = in.ConsumeIntegralInRange<std::size_t>(0, sizeof request);
            break;
        case 1:
            outSize = in.ConsumeIntegralInRange<std::size_t>(0, sizeof(Reply));
            break;
        case 2:
            code = IOCTL_WPD_MESSAGE_READ_ACCESS;
            break;
        default:
            code = in.ConsumeIntegral<ULONG>();
            break;
        }
        Reply reply{};
        if (send(client, code, &request, inSize, outSize, reply)) {
            takeReply(reply);
            // A change the class extension let through with the read-write code.
            if (SUCCEEDED(reply.result) && reply.result != S_FALSE &&
                code == IOCTL_WPD_MESSAGE_READWRITE_ACCESS && inSize == sizeof request) {
                switch (static_cast<Command>(request.command)) {
                case Command::connect:
                    client.connected = true;
                    break;
                case Command::disconnect:
                    client.connected = false;
                    client.subscribed = false;
                    break;
                case Command::subscribe:
                    client.subscribed = true;
                    break;
                case Command::unsubscribe:
                    client.subscribed = false;
                    break;
                default:
                    break;
                }
            }
        }
    }

    void checkCounts() {
        ULONG connected = 0;
        ULONG subscribed = 0;
        for (const ClientFile& client : files) {
            connected += client.connected ? 1 : 0;
            subscribed += client.subscribed ? 1 : 0;
        }
        const torven::LocationSensor::Snapshot seen = sensor.snapshot();
        if (seen.clientCount > fileCount || seen.subscriberCount > fileCount) {
            fail("a count went below zero");
        }
        if (seen.clientCount != connected) {
            fail("the client count is not the number of connected files");
        }
        if (seen.subscriberCount != subscribed) {
            fail("the subscription count is not the number of subscribed files");
        }
    }

    FuzzedDataProvider& in;
    torven::LocationSensor& sensor;
    ISensorClassExtension* const extension;
    std::array<ClientFile, fileCount> files;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUpProcess();
    const fs::path drive = process().folder / "drive.nmea";
    std::ofstream(drive, std::ios::binary) << syntheticDrive(600);
    setenv("TORVEN_POSITION_SOURCE", drive.c_str(), 1);
    setenv("TORVEN_POSITION_CHUNKING", "random:7", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const standin::Outstanding baseline = standin::outstanding();
    {
        FuzzedDataProvider input(data, size);
        ComPtr<torven::LocationSensor> sensor = makeSensor();
        ComPtr<ISensorClassExtension> extension;
        if (FAILED(CoCreateInstance(CLSID_SensorClassExtension, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_ISensorClassExtension, extension.putVoid())) ||
            FAILED(extension->Initialize(FakeDevice::make().get(),
                                         static_cast<IUnknown*>(sensor.get())))) {
            fail("could not set up the class extension");
        }
        {
            Session session(input, *sensor.get(), extension.get());
            while (input.remaining_bytes() > 0) {
                session.step();
            }
            session.cleanUpAll();
        }
        extension->Uninitialize();
    }
    if (torven::LocationSensor::instance() != nullptr) {
        fail("the sensor outlived its input");
    }
    if (!sameCounts(standin::outstanding(), baseline)) {
        fail("the input left objects, strings, task memory or handles behind");
    }
    return 0;
}
