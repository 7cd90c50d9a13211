// Every platform call the driver makes, failed in turn: for each kind of call, a
// whole session (device add, hardware, power, a client connecting, subscribing and
// reading while a short drive streams, removal, release, unload) is run once with
// the first such call failing, once with the second, and so on until a run makes
// fewer calls than the failure waited for. Each run must end with the module
// unloaded and every platform object given back.
//
// Each kind goes to its end, or stops at TORVEN_SWEEP_LIMIT calls when that is set;
// the counts are printed.
#include "DriverHostFixture.h"

#include "driver/Tracing.h"

#include <platform/Sensors.h>
#include <standin/Faults.h>
#include <standin/TraceControl.h>

#include <cstdio>
#include <cstdlib>

namespace drivertest {
namespace {

struct FaultKind {
    const char* name;
    std::function<void(unsigned)> arm;
};

// Every failure the platform can arm: the classes the driver creates one by one,
// then the whole table of the others, so that one added there is swept too.
const std::vector<FaultKind>& faultKinds() {
    static const std::vector<FaultKind> kinds = [] {
        std::vector<FaultKind> each = {
            {"class extension creation",
             [](unsigned n) { standin::failCreateInstance(CLSID_SensorClassExtension, n); }},
            {"value container creation",
             [](unsigned n) { standin::failCreateInstance(CLSID_PortableDeviceValues, n); }},
            {"value collection creation",
             [](unsigned n) {
                 standin::failCreateInstance(CLSID_PortableDeviceValuesCollection, n);
             }},
            {"key collection creation",
             [](unsigned n) { standin::failCreateInstance(CLSID_PortableDeviceKeyCollection, n); }},
        };
        for (unsigned i = 0; i < static_cast<unsigned>(standin::Fault::count); ++i) {
            const auto fault = static_cast<standin::Fault>(i);
            if (fault == standin::Fault::apartmentJoin) {
                // The framework host joins an apartment of its own for each call into
                // the driver, and refuses the call when it cannot: the failures would be
                // the host's, not the driver's. The driver's worker join is tested alone.
                continue;
            }
            if (fault == standin::Fault::setupApiCall) {
                // Armed with the error the setup API sets.
                each.push_back({standin::faultName(fault), [](unsigned n) {
                                    standin::failSetupApiCall(n, ERROR_NOT_ENOUGH_MEMORY);
                                }});
            } else {
                each.push_back(
                    {standin::faultName(fault), [fault](unsigned n) { standin::fail(fault, n); }});
            }
        }
        return each;
    }();
    return kinds;
}

// Whether a data event has come; filled on the posting thread.
class DataWatch {
public:
    void add(const standin::SensorEvent& event) {
        if (event.kind != standin::SensorEvent::Kind::dataUpdated) {
            return;
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            seen = true;
        }
        arrived.notify_all();
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> hold(lock);
        return arrived.wait_for(hold, limit, [this] { return seen; });
    }

private:
    std::mutex lock;
    std::condition_variable arrived;
    bool seen = false;
};

unsigned sweepLimit() {
    const char* const value = std::getenv("TORVEN_SWEEP_LIMIT");
    return value == nullptr ? 0u : static_cast<unsigned>(std::strtoul(value, nullptr, 10));
}

class FailureSweep : public DriverHostTest, public ::testing::WithParamInterface<std::size_t> {
protected:
    void SetUp() override {
        DriverHostTest::SetUp();
        // The first line only opens the stream, which the gate then holds until the
        // client has subscribed.
        useDrive({nmeaSentence("GPGSV,1,1,01,04,45,120,40"),
                  nmeaSentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
                  pzxfi(19, 38), pzxfi(20, 40), pzxfi(21, 42)});
        closeGate();  // loads the position library here, before any failure is armed
        openGate();
        baseline = standin::outstanding();
    }

    // One session from device add to unload, each step taken whatever the one
    // before it answered, as a host and a client would keep going. Every store
    // starts missing, so that each run makes the calls the first run made.
    void runSession(unsigned run) {
        closeGate();
        standin::FrameworkHostOptions made = options();
        made.propertyStoreFolder = (folder / ("stores-" + std::to_string(run))).wstring();
        std::unique_ptr<standin::FrameworkHost> session;
        const HRESULT started =
            standin::FrameworkHost::start(std::wstring(modulePath.begin(), modulePath.end()),
                                          torven::CLSID_TorvenLocationDriver, made, session);
        answered = false;
        traced = false;
        const auto answer = [this](HRESULT result) {
            answered = answered || FAILED(result);
            return result;
        };
        if (FAILED(answer(started))) {
            EXPECT_EQ(session, nullptr) << "a host that failed to start left itself behind";
            return;
        }
        ASSERT_NE(session, nullptr);
        // Errors and warnings only: any message then says a failure was noticed.
        standin::takeTraceRecords();
        (void)standin::enableTraceProvider(torven::traceControlGuid, TRACE_LEVEL_WARNING,
                                           torven::traceFlagDriver);
        const bool prepared = SUCCEEDED(answer(session->prepareHardware()));
        if (prepared && SUCCEEDED(answer(session->enterD0(PowerActionNone)))) {
            ComPtr<IWDFFile> file;
            if (SUCCEEDED(answer(session->createFile(file)))) {
                standin::FrameworkHost* const on = session.get();
                {
                    standin::SensorClient client(
                        [on](IWDFFile* target, ULONG code, const void* in, size_t inSize,
                             void* out, size_t outSize, size_t* information) {
                            return on->deviceIoControl(target, code, in, inSize, out, outSize,
                                                       information);
                        },
                        file.get());
                    auto log = std::make_shared<DataWatch>();
                    (void)client.setEventCallback(
                        [log](const standin::SensorEvent& event) { log->add(event); });
                    const bool connected = SUCCEEDED(answer(client.connect(L"TorvenLocation")));
                    const bool subscribed =
                        SUCCEEDED(answer(client.subscribe(L"TorvenLocation")));
                    openGate();
                    // A run whose failure costs the fix waits no longer than it takes
                    // the clean run to see it.
                    if (connected && subscribed) {
                        dataSeen = log->wait(std::chrono::milliseconds(dataWaitMs));
                    }
                    standin::waitUntilIdle(5000);
                    ComPtr<IPortableDeviceKeyCollection> keys;
                    ComPtr<IPortableDeviceValues> values;
                    if (SUCCEEDED(CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr,
                                                   CLSCTX_INPROC_SERVER,
                                                   IID_IPortableDeviceKeyCollection,
                                                   keys.putVoid())) &&
                        SUCCEEDED(keys->Add(SENSOR_DATA_TYPE_LATITUDE_DEGREES))) {
                        (void)answer(client.getDataFields(L"TorvenLocation", keys.get(), values));
                    } else {
                        answered = true;
                    }
                    (void)answer(client.unsubscribe(L"TorvenLocation"));
                    if (connected) {
                        (void)answer(client.disconnect(L"TorvenLocation"));
                    }
                }
                session->cleanupFile(file.get());
                session->closeFile(file);
            }
            (void)answer(session->exitD0(PowerActionSleep));
            (void)answer(session->enterD0(PowerActionSleep));
            (void)answer(session->queryRemove());
        }
        openGate();
        if (prepared) {
            EXPECT_EQ(session->releaseHardware(), S_OK) << "the device could not be released";
        }
        standin::waitUntilIdle(5000);
        traced = !standin::takeTraceRecords().empty();
        EXPECT_EQ(session->stop(), S_OK) << "the module could not be unloaded";
        session.reset();
    }

    void expectNothingLeft() {
        const standin::Outstanding now = standin::outstanding();
        EXPECT_EQ(now.objects, baseline.objects) << "platform objects left";
        EXPECT_EQ(now.bstrs, baseline.bstrs) << "strings left";
        EXPECT_EQ(now.taskMemoryBlocks, baseline.taskMemoryBlocks) << "task memory left";
        EXPECT_EQ(now.handles, baseline.handles) << "handles left";
        EXPECT_FALSE(driverIsMapped()) << "the driver is still loaded";
    }

    standin::Outstanding baseline{};
    bool dataSeen = false;
    bool answered = false;  // some step of the session returned a failure
    bool traced = false;    // the driver wrote an error or warning
    long dataWaitMs = 5000;
};

TEST_P(FailureSweep, EachCallFailsInTurn) {
    const FaultKind& kind = faultKinds()[GetParam()];
    const unsigned limit = sweepLimit();
    // The clean run: the session streams, and shows how long a fix takes to come.
    const auto begun = std::chrono::steady_clock::now();
    runSession(0);
    ASSERT_TRUE(dataSeen) << "the clean session saw no fix";
    expectNothingLeft();
    ASSERT_FALSE(HasFailure());
    dataWaitMs = 200 + 4 * std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - begun)
                               .count();
    unsigned calls = 0;
    unsigned unnoticed = 0;  // struck with every step succeeding and nothing traced
    bool reachedEnd = false;
    for (unsigned nth = 1; limit == 0 || nth <= limit; ++nth) {
        SCOPED_TRACE(std::string(kind.name) + " #" + std::to_string(nth));
        kind.arm(nth);
        runSession(nth);
        const bool struck = !standin::faultsPending();
        standin::clearFaults();
        expectNothingLeft();
        // Carried on without a word: a data event whose value set could not be
        // filled, or that the class extension could not copy, is dropped untraced,
        // and the next fix posts again. Counted, for the report.
        if (struck && !answered && !traced) {
            ++unnoticed;
        }
        if (HasFailure()) {
            return;
        }
        if (!struck) {
            reachedEnd = true;
            break;
        }
        calls = nth;
    }
    std::printf("[ sweep    ] %-26s %4u calls%s, %u with nothing answered or traced\n",
                kind.name, calls, reachedEnd ? "" : " or more (stopped at the limit)", unnoticed);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, FailureSweep,
                         ::testing::Range<std::size_t>(0, faultKinds().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                             std::string name = faultKinds()[param.param].name;
                             for (char& c : name) {
                                 if (c == ' ') {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

using FaultsPending = comtest::InApartment;

// The query the sweep ends on: an armed failure is pending until its call comes.
TEST_F(FaultsPending, TrueUntilTheArmedCallStrikes) {
    standin::clearFaults();
    EXPECT_FALSE(standin::faultsPending());
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"event", [] {
             standin::failEventCreation(2);
             HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
             EXPECT_TRUE(standin::faultsPending()) << "one call left";
             HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
             EXPECT_EQ(second, nullptr);
             CloseHandle(first);
         }},
        {"class", [] {
             standin::failCreateInstance(CLSID_PortableDeviceValues, 1);
             EXPECT_TRUE(standin::faultsPending());
             ComPtr<IPortableDeviceValues> values;
             EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceValues, nullptr,
                                        CLSCTX_INPROC_SERVER, IID_IPortableDeviceValues,
                                        values.putVoid()),
                       E_OUTOFMEMORY);
         }},
        {"setup API", [] {
             standin::failSetupApiCall(1, ERROR_NOT_ENOUGH_MEMORY);
             EXPECT_TRUE(standin::faultsPending());
             EXPECT_EQ(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr,
                                            DIGCF_DEVICEINTERFACE),
                       INVALID_HANDLE_VALUE);
         }},
    };
    for (const auto& [name, run] : cases) {
        SCOPED_TRACE(name);
        run();
        EXPECT_FALSE(standin::faultsPending()) << "the failure struck";
    }
    // Each failure armed far beyond any call made here, so that one clearFaults misses
    // shows by name.
    std::vector<FaultKind> every = faultKinds();
    every.push_back({"apartment join", [](unsigned n) { standin::failApartmentJoin(n); }});
    for (const FaultKind& kind : every) {
        SCOPED_TRACE(kind.name);
        kind.arm(1000);
        EXPECT_TRUE(standin::faultsPending()) << "armed, and not reported pending";
        standin::clearFaults();
        EXPECT_FALSE(standin::faultsPending()) << "left armed by clearFaults";
    }
}

}  // namespace
}  // namespace drivertest
