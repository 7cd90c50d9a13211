#include "system/windows/WindowsRunner.h"

#include "run/Apartment.h"
#include "run/Failure.h"
#include "system/windows/FrameworkClasses.h"
#include "sinks/Gpx.h"
#include "run/HostedDriver.h"
#include "system/windows/ImportHooks.h"
#include "run/Lockstep.h"
#include "system/windows/ModemRegistration.h"
#include "sinks/Output.h"
#include "run/PositionLibrary.h"
#include "run/Recorder.h"
#include "run/RunSettings.h"
#include "run/Text.h"

#include "positionlib/Chunking.h"

#include <platform/PortableDevice.h>
#include <standin/Faults.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace sim::windows {
namespace {

using sim::Apartment;
using torven::ComPtr;

// The end of the replay, from any thread.
class Finish {
public:
    void notify() {
        {
            std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        finished.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> hold(lock);
        finished.wait(hold, [this] { return done; });
    }

private:
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
};

// The capture, copied to the position library through a named pipe once the
// client is ready, cut as the library cuts it to count the deliveries.
class PipeFeed {
public:
    PipeFeed(const std::string& capture, const torven::positionlib::ChunkSetting& cutting)
        : name(capture == "-" ? "standard input" : capture), counter(cutting) {
        if (capture == "-") {
            input = GetStdHandle(STD_INPUT_HANDLE);
        } else {
            input = CreateFileW(widened(capture).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ownsInput = true;
        }
        if (input == INVALID_HANDLE_VALUE || input == nullptr) {
            throw Failure("cannot read the capture " + capture);
        }
        pipeName = L"\\\\.\\pipe\\torven-sim-" + std::to_wstring(GetCurrentProcessId());
        pipe = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND,
                                PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                65536, 65536, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            closeInput();
            throw Failure("cannot make the pipe to the position library");
        }
    }
    ~PipeFeed() {
        stop();
        CloseHandle(pipe);
        closeInput();
    }
    PipeFeed(const PipeFeed&) = delete;
    PipeFeed& operator=(const PipeFeed&) = delete;

    std::string sourcePath() const { return utf8(pipeName); }

    void start(std::function<void(std::size_t)> onEnd) {
        ended = std::move(onEnd);
        thread = std::thread([this] { run(); });
    }

    void stop() {
        stopping.store(true);
        if (thread.joinable()) {
            // A library that never opened the pipe leaves the wait for it to this.
            const HANDLE unblock = CreateFileW(pipeName.c_str(), GENERIC_READ, 0, nullptr,
                                               OPEN_EXISTING, 0, nullptr);
            CancelSynchronousIo(pthread_gethandle(thread.native_handle()));
            thread.join();
            if (unblock != INVALID_HANDLE_VALUE) {
                CloseHandle(unblock);
            }
        }
    }

private:
    void closeInput() {
        if (ownsInput && input != INVALID_HANDLE_VALUE) {
            CloseHandle(input);
        }
        input = INVALID_HANDLE_VALUE;
    }

    void run() noexcept {
        try {
            if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
                return;
            }
            std::size_t deliveries = 0;
            std::string piece;
            std::vector<char> buffer(65536);
            for (;;) {
                DWORD count = 0;
                if (stopping.load() ||
                    !ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &count,
                              nullptr) ||
                    count == 0) {
                    break;
                }
                counter.push(std::string_view(buffer.data(), count));
                while (counter.next(piece)) {
                    ++deliveries;
                }
                DWORD written = 0;
                for (DWORD at = 0; at < count; at += written) {
                    if (stopping.load() ||
                        !WriteFile(pipe, buffer.data() + at, count - at, &written, nullptr)) {
                        return;
                    }
                }
            }
            if (stopping.load()) {
                return;
            }
            while (counter.rest(piece)) {
                ++deliveries;
            }
            FlushFileBuffers(pipe);
            DisconnectNamedPipe(pipe);  // the library's end of input
            ended(deliveries);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "torven-sim: feeding %s stopped: %s\n", name.c_str(),
                         failure.what());
        }
    }

    const std::string name;
    HANDLE input = INVALID_HANDLE_VALUE;
    bool ownsInput = false;
    std::wstring pipeName;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    torven::positionlib::Chunker counter;
    std::function<void(std::size_t)> ended;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

standin::FrameworkHostOptions frameworkOptions(const Options& options) {
    standin::FrameworkHostOptions made;
    made.instanceId = widened(options.instanceId);
    made.propertyStoreFile = widened(options.store);  // a key under HKEY_LOCAL_MACHINE
    made.queueThreads = 4;
    return made;
}

class Run {
public:
    explicit Run(const Options& options);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    int execute();

private:
    std::wstring findSensor();
    void readProperties();
    void pollFields();
    void end();

    const Options& options;
    const Apartment apartment;
    const std::unique_ptr<Output> output;
    std::unique_ptr<PipeFeed> feed;
    std::unique_ptr<GpxTrack> gpx;
    Recorder recorder;
    HostedDriver driver;
    PositionLibrary library;
    const ModemRegistration modem;
    Finish finish;
    Lockstep lockstep;

    standin::SensorClient* client = nullptr;
    std::wstring sensorId;
    ComPtr<IPortableDeviceKeyCollection> dataKeys;
    std::atomic<bool> pollFailed{false};
    bool connected = false;
    bool ended = false;
};

Run::Run(const Options& given)
    : options(given),
      output(given.json ? makeJsonOutput(stdout) : makeTableOutput(stdout)),
      feed(std::make_unique<PipeFeed>(given.capture, cutting(given))),
      gpx(given.gpx.empty() ? nullptr : std::make_unique<GpxTrack>(given.gpx)),
      recorder(*output, gpx.get(), nullptr),
      driver(given.module),
      modem(widened(given.instanceId)),
      lockstep(recorder, given.poll ? std::function<void()>([this] { pollFields(); }) : nullptr,
               [this] { finish.notify(); }) {
    checkFrameworkClasses();
    const HMODULE module = driver.loaded();
    if (!countKernelObjects(module) || !hookSystemClock(module) ||
        !hookSystemClock(GetModuleHandleW(L"TorvenPlatform.dll"))) {
        throw Failure("cannot count the driver module's kernel objects: it has no import table");
    }
    if (given.clock && !fixClock(*given.clock)) {
        throw Failure("the platform refused the clock");
    }
    PositionLibrary::configure(feed->sourcePath(), options);
    library.setHook(&Lockstep::hook, &lockstep);
    driver.start(frameworkOptions(options));
}

Run::~Run() {
    try {
        end();
    } catch (const Failure& failure) {
        std::fprintf(stderr, "torven-sim: %s\n", failure.what());
    }
}

int Run::execute() {
    const auto began = std::chrono::steady_clock::now();
    client =
        &driver.openClient([this](const standin::SensorEvent& event) { recorder.onEvent(event); });
    sensorId = findSensor();
    const HRESULT joined = client->connect(sensorId);
    if (FAILED(joined)) {
        throw Failure("the sensor refused the connection: " + hresultText(joined));
    }
    connected = true;
    readProperties();
    if (options.poll) {
        const HRESULT listed = client->supportedDataFields(sensorId, dataKeys);
        if (FAILED(listed)) {
            throw Failure("the sensor lists no data fields: " + hresultText(listed));
        }
    }
    if (options.subscribe) {
        const HRESULT subscribed = client->subscribe(sensorId);
        if (FAILED(subscribed)) {
            throw Failure("the sensor refused the subscription: " + hresultText(subscribed));
        }
    }
    lockstep.openGate();
    feed->start([this](std::size_t deliveries) { lockstep.expect(deliveries); });
    finish.wait();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    try {
        end();
    } catch (const Failure&) {
        recorder.summary(lockstep.deliveries(), took.count());
        throw;
    }
    recorder.summary(lockstep.deliveries(), took.count());
    if (gpx) {
        gpx->close();  // only now in place of the file it names
    }
    return 0;
}

std::wstring Run::findSensor() {
    ComPtr<IPortableDeviceValuesCollection> sensors;
    const HRESULT listed = client->supportedSensors(sensors);
    DWORD count = 0;
    if (SUCCEEDED(listed)) {
        sensors->GetCount(&count);
    }
    if (FAILED(listed) || count == 0) {
        throw Failure("preparation failed: the driver brought up no sensor (it answers " +
                      hresultText(listed) + ")");
    }
    ComPtr<IPortableDeviceValues> first;
    LPWSTR id = nullptr;
    if (FAILED(sensors->GetAt(0, first.put())) ||
        FAILED(first->GetStringValue(WPD_OBJECT_ID, &id))) {
        throw Failure("the driver's sensor has no object identifier");
    }
    std::wstring found(id);
    CoTaskMemFree(id);
    return found;
}

void Run::readProperties() {
    ComPtr<IPortableDeviceKeyCollection> keys;
    ComPtr<IPortableDeviceValues> values;
    HRESULT result = client->supportedProperties(sensorId, keys);
    if (SUCCEEDED(result)) {
        result = client->getProperties(sensorId, keys.get(), values);
    }
    if (FAILED(result)) {
        throw Failure("the sensor's properties could not be read: " + hresultText(result));
    }
    recorder.properties(propertiesOf(values.get()));
}

// On the delivery thread, from the hook.
void Run::pollFields() {
    const Apartment joinedHere;
    ComPtr<IPortableDeviceValues> values;
    const HRESULT read = client->getDataFields(sensorId, dataKeys.get(), values);
    if (SUCCEEDED(read)) {
        recorder.fields(dataFieldsOf(values.get()));
    } else if (!pollFailed.exchange(true)) {
        std::fprintf(stderr, "torven-sim: reading the data fields failed: %s\n", hresultText(read).c_str());
    }
}

void Run::end() {
    if (ended) {
        return;
    }
    ended = true;
    lockstep.close();
    if (connected) {
        connected = false;
        const HRESULT left = client->disconnect(sensorId);
        if (FAILED(left)) {
            std::fprintf(stderr, "torven-sim: the disconnection failed: %s\n", hresultText(left).c_str());
        }
    }
    feed->stop();
    dataKeys = nullptr;
    driver.stop();
}

}  // namespace

int run(const Options& options) {
    {
        Run replay(options);
        const int status = replay.execute();
        if (status != 0) {
            return status;
        }
    }
    // What the run made and did not give back, once everything is down: the class
    // library must be free to go too.
    using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();
    const auto canUnload = reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"TorvenPlatform.dll"), "DllCanUnloadNow")));
    if (canUnload == nullptr || canUnload() != S_OK) {
        throw Failure("the framework's class library would not unload (DllCanUnloadNow)");
    }
    const standin::Outstanding left = standin::outstanding();
    const long handles = openHandles();
    if (left.objects != 0 || handles != 0) {
        throw Failure("the run left " + std::to_string(left.objects) +
                      " framework objects and " + std::to_string(handles) +
                      " of the driver's kernel objects behind");
    }
    return 0;
}

}  // namespace sim::windows
