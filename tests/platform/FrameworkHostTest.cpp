// The stand-in framework's host driving the fake driver module (fakedriver/) through
// its life, and its default queue's dispatch on several threads.
#include "FrameworkTestSupport.h"

#include <platform/Loader.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace {

using frameworktest::FrameworkTest;
using standin::FrameworkHost;
using torven::ComPtr;

const std::string deviceAdd =
    "OnDeviceAdd " + frameworktest::instanceIdText + " size " +
    std::to_string(frameworktest::instanceIdText.size() + 1);

using Host = FrameworkTest;

TEST_F(Host, DrivesTheDriverThroughItsWholeLifeInOrder) {
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->prepareHardware(), S_OK);
    EXPECT_EQ(host->enterD0(PowerActionNone), S_OK);
    ComPtr<IWDFFile> file;
    ASSERT_EQ(host->createFile(file), S_OK);
    const char input[] = "$GPGGA";
    char output[16] = {};
    size_t information = 0;
    EXPECT_EQ(host->deviceIoControl(file.get(), fakedriver::echo, input, sizeof input, output,
                                    sizeof output, &information),
              S_OK);
    host->cleanupFile(file.get());
    host->closeFile(file);
    EXPECT_EQ(host->exitD0(PowerActionSleep), S_OK);
    EXPECT_EQ(host->enterD0(PowerActionSleep), S_OK);
    EXPECT_EQ(host->queryStop(), S_OK);
    EXPECT_EQ(host->queryRemove(), S_OK);
    host->surpriseRemoval();
    EXPECT_EQ(host->releaseHardware(), S_OK);
    EXPECT_EQ(host->stop(), S_OK);

    EXPECT_EQ(fakedriver::takeLog(),
              (std::vector<std::string>{
                  "attach", "OnInitialize", deviceAdd, "OnPrepareHardware",
                  // The first entry is from D3Final; a wake from D3.
                  "OnD0Entry action 0 from 5", "OnCleanupFile", "OnD0Exit action 2 to 4",
                  "OnD0Entry action 2 from 4", "OnQueryStop", "OnQueryRemove",
                  // The device leaves D0 for good before its hardware goes.
                  "OnSurpriseRemoval", "OnD0Exit action 0 to 5", "OnReleaseHardware",
                  // The device goes before the driver is told to deinitialise.
                  "device released", "OnDeinitialize", "driver entry released", "detach"}));
    EXPECT_EQ(information, sizeof input);
    EXPECT_STREQ(output, input);
}

TEST_F(Host, RecordsTheSettingsOfDeviceAdd) {
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    const FrameworkHost::DeviceSettings settings = host->deviceSettings();
    EXPECT_EQ(settings.lockingConstraint, None);
    EXPECT_EQ(settings.powerPolicyOwner, FALSE);
    EXPECT_EQ(settings.autoForwardCreateCleanupClose, WdfTrue);
}

TEST_F(Host, PowerCallbacksSeeTheActionOfTheirTransitionOnly) {
    struct Case {
        const char* legend;
        bool entry;
        POWER_ACTION action;
        WDF_POWER_DEVICE_STATE state;
        const char* seen;
    } const cases[] = {
        {"first entry at start", true, PowerActionNone, WdfPowerDeviceD3,
         "OnD0Entry action 0 from 4"},
        {"going to sleep", false, PowerActionSleep, WdfPowerDeviceD3, "OnD0Exit action 2 to 4"},
        {"waking from sleep", true, PowerActionSleep, WdfPowerDeviceD3,
         "OnD0Entry action 2 from 4"},
        {"hibernating", false, PowerActionHibernate, WdfPowerDevicePrepareForHibernation,
         "OnD0Exit action 3 to 6"},
        {"waking from hibernation", true, PowerActionHibernate, WdfPowerDeviceD3,
         "OnD0Entry action 3 from 4"},
        {"shutting down", false, PowerActionShutdown, WdfPowerDeviceD3Final,
         "OnD0Exit action 4 to 5"},
    };
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    ComPtr<IWDFFile> file;
    ASSERT_EQ(host->createFile(file), S_OK);
    ComPtr<IWDFDevice2> device;
    ASSERT_EQ(deviceOf(file.get()).queryTo(device), S_OK);
    fakedriver::takeLog();
    for (const Case& c : cases) {
        const HRESULT result =
            c.entry ? host->enterD0(c.action, c.state) : host->exitD0(c.action, c.state);
        EXPECT_EQ(result, S_OK) << c.legend;
        EXPECT_EQ(fakedriver::takeLog(), std::vector<std::string>{c.seen}) << c.legend;
        EXPECT_EQ(device->GetSystemPowerAction(), PowerActionNone)
            << c.legend << ": the action outlived its transition";
    }
    device = nullptr;
    host->closeFile(file);
}

TEST_F(Host, StartFailsAndLeavesNothingBehind) {
    const std::vector<std::string> loadedAndFreed = {"attach", "detach"};
    struct Case {
        const char* legend;
        std::string path;
        CLSID driverClass;
        fakedriver::Behaviour behaviour;
        void (*arm)();
        HRESULT expected;
        std::vector<std::string> log;
    } const cases[] = {
        {"no module at the path", "/nonexistent/TorvenLocation.so", fakedriver::driverClass, {},
         [] {}, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), {}},
        {"the module cannot be loaded", frameworktest::fakeDriverPath, fakedriver::driverClass,
         {}, [] { standin::failLoadLibrary(1); }, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), {}},
        {"an export cannot be found", frameworktest::fakeDriverPath, fakedriver::driverClass, {},
         [] { standin::failGetProcAddress(1); }, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND),
         loadedAndFreed},
        {"the module serves another class", frameworktest::fakeDriverPath, GUID_NULL, {}, [] {},
         CLASS_E_CLASSNOTAVAILABLE, loadedAndFreed},
        {"the driver fails to initialise", frameworktest::fakeDriverPath,
         fakedriver::driverClass, {E_FAIL}, [] {}, E_FAIL,
         {"attach", "OnInitialize", "driver entry released", "detach"}},
        {"device add fails", frameworktest::fakeDriverPath, fakedriver::driverClass,
         {S_OK, E_OUTOFMEMORY}, [] {}, E_OUTOFMEMORY,
         {"attach", "OnInitialize", deviceAdd, "OnDeinitialize", "driver entry released",
          "detach"}},
    };
    for (const Case& c : cases) {
        fakedriver::reset();
        fakedriver::configure(c.behaviour);
        c.arm();
        std::unique_ptr<FrameworkHost> host;
        EXPECT_EQ(FrameworkHost::start(frameworktest::wide(c.path), c.driverClass, options(), host),
                  c.expected)
            << c.legend;
        standin::clearFaults();
        EXPECT_FALSE(host) << c.legend;
        EXPECT_EQ(fakedriver::takeLog(), c.log) << c.legend;
        EXPECT_FALSE(frameworktest::driverIsMapped()) << c.legend;
    }
}

TEST_F(Host, LeavesTheModuleLoadedWhileItCannotUnload) {
    fakedriver::Behaviour holding;
    holding.holdModuleLock = true;
    fakedriver::configure(holding);
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->stop(), S_FALSE);
    const std::vector<std::string> log = fakedriver::takeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "driver entry released");
    EXPECT_TRUE(frameworktest::driverIsMapped());

    // The host's reference stays with the module; give it back for the next test.
    fakedriver::configure({});
    const HMODULE module = LoadLibraryW(frameworktest::wide(frameworktest::fakeDriverPath).c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(fakedriver::takeLog(), std::vector<std::string>{"detach"});
}

TEST_F(Host, EndsWhatAClientLeftOpen) {
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    ASSERT_EQ(host->prepareHardware(), S_OK);
    ComPtr<IWDFFile> file;
    ASSERT_EQ(host->createFile(file), S_OK);
    std::future<HRESULT> held = std::async(std::launch::async, [&] {
        return host->deviceIoControl(file.get(), fakedriver::holdUntilCleanup, nullptr, 0,
                                     nullptr, 0, nullptr);
    });
    ASSERT_TRUE(frameworktest::awaitLogEntry("holding a request"));
    EXPECT_EQ(host->stop(), S_OK);

    EXPECT_EQ(held.get(), E_ABORT);
    EXPECT_EQ(fakedriver::takeLog(),
              (std::vector<std::string>{"OnCleanupFile", "OnReleaseHardware", "device released",
                                        "OnDeinitialize", "driver entry released", "detach"}));
}

TEST_F(Host, SendsRequestsWithTheirFileAndRefusesThoseItCannotSend) {
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    ComPtr<IWDFFile> file;
    ASSERT_EQ(host->createFile(file), S_OK);
    char output[8] = {};
    EXPECT_EQ(host->deviceIoControl(file.get(), fakedriver::echo, nullptr, 0, output,
                                    sizeof output, nullptr),
              E_UNEXPECTED)
        << "before hardware preparation made the default queue";
    ASSERT_EQ(host->prepareHardware(), S_OK);

    const IWDFFile* seen = nullptr;
    size_t information = 0;
    EXPECT_EQ(host->deviceIoControl(file.get(), fakedriver::fileIdentity, nullptr, 0, &seen,
                                    sizeof seen, &information),
              S_OK);
    EXPECT_EQ(seen, file.get());
    EXPECT_EQ(information, sizeof seen);

    ComPtr<IWDFFile> other;
    ASSERT_EQ(host->createFile(other), S_OK);
    host->cleanupFile(other.get());
    struct Case {
        const char* legend;
        IWDFFile* file;
        const void* input;
        size_t inputSize;
        HRESULT expected;
    } const cases[] = {
        {"no file", nullptr, nullptr, 0, E_INVALIDARG},
        {"an input size without input", file.get(), nullptr, 4, E_INVALIDARG},
        {"a file already cleaned up", other.get(), nullptr, 0, E_HANDLE},
    };
    for (const Case& c : cases) {
        size_t given = 1;
        EXPECT_EQ(host->deviceIoControl(c.file, fakedriver::echo, c.input, c.inputSize, output,
                                        sizeof output, &given),
                  c.expected)
            << c.legend;
        EXPECT_EQ(given, 0u) << c.legend;
    }
    IWDFFile* const closed = other.get();
    host->closeFile(other);
    EXPECT_EQ(host->deviceIoControl(closed, fakedriver::echo, nullptr, 0, output, sizeof output,
                                    nullptr),
              E_HANDLE)
        << "a closed file";
    host->closeFile(file);
}

// The driver writes into the framework's buffer; what reaches the caller is what a
// successful completion says was written, and never more than the caller's buffer.
TEST_F(Host, HandsBackOutputAsBufferedIoDoes) {
    struct Case {
        const char* legend;
        ULONG code;
        HRESULT status;
        size_t information;
        const char* output;
    } const cases[] = {
        {"a failure after writing", fakedriver::failAfterWriting, E_FAIL, 0, "......"},
        {"more claimed than the buffer holds", fakedriver::overstate, S_OK, 6, "XXXXXX"},
    };
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    ASSERT_EQ(host->prepareHardware(), S_OK);
    ComPtr<IWDFFile> file;
    ASSERT_EQ(host->createFile(file), S_OK);
    for (const Case& c : cases) {
        char guarded[10] = "......|||";
        size_t information = 99;
        EXPECT_EQ(host->deviceIoControl(file.get(), c.code, nullptr, 0, guarded, 6, &information),
                  c.status)
            << c.legend;
        EXPECT_EQ(information, c.information) << c.legend;
        EXPECT_EQ(std::string(guarded), std::string(c.output) + "|||") << c.legend;
    }
    host->closeFile(file);
}

TEST_F(Host, EndsARequestTheDriverLetGoOfUncompleted) {
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    ASSERT_EQ(host->prepareHardware(), S_OK);
    ComPtr<IWDFFile> file;
    ASSERT_EQ(host->createFile(file), S_OK);
    EXPECT_EQ(host->deviceIoControl(file.get(), fakedriver::abandon, nullptr, 0, nullptr, 0,
                                    nullptr),
              HRESULT_FROM_WIN32(995));  // ERROR_OPERATION_ABORTED
    host->closeFile(file);
}

// The framework's callbacks are serialised, but a request is not one of them: a
// request waiting for its completion must not keep a callback from running, here the
// cleanup that completes it.
TEST_F(Host, ACallbackRunsWhileARequestWaits) {
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    ASSERT_EQ(host->prepareHardware(), S_OK);
    ComPtr<IWDFFile> file;
    ASSERT_EQ(host->createFile(file), S_OK);
    fakedriver::takeLog();
    std::future<HRESULT> held = std::async(std::launch::async, [&] {
        return host->deviceIoControl(file.get(), fakedriver::holdUntilCleanup, nullptr, 0,
                                     nullptr, 0, nullptr);
    });
    ASSERT_TRUE(frameworktest::awaitLogEntry("holding a request"));
    EXPECT_EQ(host->exitD0(PowerActionSleep), S_OK);
    host->cleanupFile(file.get());
    EXPECT_EQ(held.get(), E_ABORT);
    host->closeFile(file);
}

// Surprise removal and the two queries are not synchronised with the other Plug and
// Play and power callbacks: each meets a D0 exit that is still running. Serialised,
// the D0 exit would wait at the rendezvous alone until its timeout.
TEST_F(Host, SurpriseRemovalAndTheQueriesRunWhileAnotherCallbackRuns) {
    const struct {
        const char* legend;
        std::function<void(FrameworkHost&)> call;
        const char* callback;
    } cases[] = {
        {"surprise removal", [](FrameworkHost& on) { on.surpriseRemoval(); }, "OnSurpriseRemoval"},
        {"query-remove", [](FrameworkHost& on) { EXPECT_EQ(on.queryRemove(), S_OK); },
         "OnQueryRemove"},
        {"query-stop", [](FrameworkHost& on) { EXPECT_EQ(on.queryStop(), S_OK); },
         "OnQueryStop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        fakedriver::reset();
        fakedriver::Behaviour behaviour;
        behaviour.pnpCallbacksMeet = true;
        behaviour.rendezvousTimeoutMs = 3000;
        fakedriver::configure(behaviour);
        std::unique_ptr<FrameworkHost> host = startHost();
        ASSERT_TRUE(host);
        ASSERT_EQ(host->prepareHardware(), S_OK);
        ASSERT_EQ(host->enterD0(PowerActionNone), S_OK);
        fakedriver::takeLog();
        std::future<HRESULT> exited = std::async(std::launch::async, [&] {
            return host->exitD0(PowerActionSleep);
        });
        ASSERT_TRUE(frameworktest::awaitLogEntry("OnD0Exit action 2 to 4"));
        c.call(*host);
        EXPECT_EQ(exited.get(), S_OK);
        std::vector<std::string> log = fakedriver::takeLog();
        std::sort(log.begin(), log.end());
        EXPECT_EQ(log, (std::vector<std::string>{"OnD0Exit met", c.callback,
                                                 std::string(c.callback) + " met"}));
        EXPECT_EQ(host->stop(), S_OK);
    }
}

// The device may be unplugged after its hardware was released. A removal under way
// when the host stops keeps the device until it returns; one that comes later finds
// no device and reaches nothing.
TEST_F(Host, ASurpriseRemovalAfterReleaseRunsToItsEndBeforeTheDeviceGoes) {
    fakedriver::Behaviour behaviour;
    behaviour.pnpCallbacksMeet = true;
    fakedriver::configure(behaviour);
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    ASSERT_EQ(host->prepareHardware(), S_OK);
    ASSERT_EQ(host->releaseHardware(), S_OK);
    fakedriver::takeLog();
    std::thread unplugged([&] { host->surpriseRemoval(); });
    ASSERT_TRUE(frameworktest::awaitLogEntry("OnSurpriseRemoval"));
    std::future<HRESULT> stopped = std::async(std::launch::async, [&] { return host->stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the host stopped while a removal was running";
    // A removal asked for meanwhile finds the device going and reaches nothing.
    host->surpriseRemoval();
    // The test is the removal's second party, and lets it end.
    EXPECT_TRUE(fakedriver::meet());
    unplugged.join();
    EXPECT_EQ(stopped.get(), S_OK);
    const std::vector<std::string> log = fakedriver::takeLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "OnSurpriseRemoval"), 0);
    const auto met = std::find(log.begin(), log.end(), "OnSurpriseRemoval met");
    const auto released = std::find(log.begin(), log.end(), "device released");
    ASSERT_NE(met, log.end()) << "the removal did not meet the test";
    ASSERT_NE(released, log.end());
    EXPECT_LT(met, released) << "the device went while its removal ran";

    host->surpriseRemoval();
    EXPECT_EQ(host->queryRemove(), E_UNEXPECTED);
    EXPECT_TRUE(fakedriver::takeLog().empty());
}

// Windows cancelling a query it was granted reaches no driver callback.
TEST_F(Host, ACancelledQueryCallsNothingInTheDriver) {
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    ASSERT_EQ(host->prepareHardware(), S_OK);
    ASSERT_EQ(host->enterD0(PowerActionNone), S_OK);
    fakedriver::takeLog();
    EXPECT_EQ(host->queryRemove(), S_OK);
    host->cancelQueryRemove();
    EXPECT_EQ(host->queryStop(), S_OK);
    host->cancelQueryStop();
    EXPECT_EQ(fakedriver::takeLog(), (std::vector<std::string>{"OnQueryRemove", "OnQueryStop"}));
    EXPECT_EQ(host->stop(), S_OK);
}

using Queue = FrameworkTest;

TEST_F(Queue, DispatchesInParallelUnlessOneThreadOrTheDeviceLockSerialises) {
    struct Case {
        const char* legend;
        unsigned threads;
        std::optional<WDF_CALLBACK_CONSTRAINT> constraint;
        long vainWaits;  // requests that waited for the other in vain
    } const cases[] = {
        {"four threads, no constraint", 4, None, 0},
        {"one thread", 1, None, 1},
        {"four threads, the device's lock", 4, WdfDeviceLevel, 1},
        {"four threads, no constraint set: the default is the device's lock", 4, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        fakedriver::reset();
        fakedriver::Behaviour behaviour;
        behaviour.rendezvousTimeoutMs = c.vainWaits > 0 ? 200 : 10000;
        behaviour.lockingConstraint = c.constraint;
        fakedriver::configure(behaviour);
        standin::FrameworkHostOptions threads = options();
        threads.queueThreads = c.threads;
        std::unique_ptr<FrameworkHost> host = startHost(threads);
        ASSERT_TRUE(host);
        ASSERT_EQ(host->prepareHardware(), S_OK);
        ComPtr<IWDFFile> file;
        ASSERT_EQ(host->createFile(file), S_OK);
        // Each request waits in the driver until the other has arrived there too; when
        // they cannot overlap, the first waits in vain and the second finds it had been.
        auto send = [&] {
            return host->deviceIoControl(file.get(), fakedriver::rendezvous, nullptr, 0,
                                         nullptr, 0, nullptr);
        };
        std::future<HRESULT> first = std::async(std::launch::async, send);
        std::future<HRESULT> second = std::async(std::launch::async, send);
        const HRESULT results[] = {first.get(), second.get()};
        EXPECT_EQ(std::count(std::begin(results), std::end(results), E_FAIL), c.vainWaits);
        host->closeFile(file);
        ASSERT_EQ(host->releaseHardware(), S_OK);
        host.reset();
    }
}

// A queue the test makes itself, on a device whose driver made none, with a callback
// that handles no request at all.
TEST_F(Queue, IsTheOneDefaultQueueTheDeviceHasAndFailsWhatNoHandlerTakes) {
    fakedriver::Behaviour noQueue;
    noQueue.createQueue = false;
    fakedriver::configure(noQueue);
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    ASSERT_EQ(host->prepareHardware(), S_OK);
    ComPtr<IWDFFile> file;
    ASSERT_EQ(host->createFile(file), S_OK);
    const ComPtr<IWDFDevice> device = deviceOf(file.get());
    ComPtr<IWDFIoQueue> queue;
    device->GetDefaultIoQueue(queue.put());
    EXPECT_FALSE(queue) << "a default queue before one was made";

    ComPtr<IUnknown> callback;
    callback.attach(new comtest::CountedObject);
    struct Case {
        const char* legend;
        IUnknown* callback;
        BOOL defaultQueue;
        WDF_IO_QUEUE_DISPATCH_TYPE dispatch;
        BOOL powerManaged;
        HRESULT expected;
    } const refused[] = {
        {"no callback", nullptr, TRUE, WdfIoQueueDispatchParallel, FALSE, E_INVALIDARG},
        {"no dispatch type", callback.get(), TRUE, WDF_IO_QUEUE_DISPATCH_TYPE{}, FALSE,
         E_INVALIDARG},
        {"a queue beside the default one", callback.get(), FALSE, WdfIoQueueDispatchParallel,
         FALSE, E_NOTIMPL},
        {"sequential dispatch", callback.get(), TRUE, WdfIoQueueDispatchSequential, FALSE,
         E_NOTIMPL},
        {"a power-managed queue", callback.get(), TRUE, WdfIoQueueDispatchParallel, TRUE,
         E_NOTIMPL},
    };
    for (const Case& c : refused) {
        ComPtr<IWDFIoQueue> made;
        EXPECT_EQ(device->CreateIoQueue(c.callback, c.defaultQueue, c.dispatch, c.powerManaged,
                                        FALSE, made.put()),
                  c.expected)
            << c.legend;
        EXPECT_FALSE(made) << c.legend;
    }
    ASSERT_EQ(device->CreateIoQueue(callback.get(), TRUE, WdfIoQueueDispatchParallel, FALSE,
                                    FALSE, queue.put()),
              S_OK);
    ComPtr<IWDFIoQueue> answered;
    device->GetDefaultIoQueue(answered.put());
    EXPECT_EQ(answered, queue);
    ComPtr<IWDFDevice> owner;
    queue->GetDevice(owner.put());
    EXPECT_EQ(owner, device);
    owner = nullptr;
    ComPtr<IWDFIoQueue> second;
    EXPECT_EQ(device->CreateIoQueue(callback.get(), TRUE, WdfIoQueueDispatchParallel, FALSE,
                                    FALSE, second.put()),
              HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));

    char buffer[4] = {};
    EXPECT_EQ(host->deviceIoControl(file.get(), fakedriver::echo, nullptr, 0, nullptr, 0, nullptr),
              S_OK)
        << "a zero-length request the queue does not allow is completed by the framework";
    EXPECT_EQ(host->deviceIoControl(file.get(), fakedriver::echo, buffer, sizeof buffer, nullptr,
                                    0, nullptr),
              HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION))
        << "a request no handler takes";
    answered = nullptr;
    queue = nullptr;
    host->closeFile(file);
}

}  // namespace
