// The module's entry points as a host finds them: the five exports, the class object
// of the one class served, the driver objects it makes, and whether the module may
// be unloaded.
#include "DriverHostFixture.h"

#include "AllocationFaults.h"
#include "driver/Tracing.h"

#include <standin/TraceControl.h>

#include <cstdint>

namespace drivertest {
namespace {

// {8C2F6B1E-4D3A-4E7B-9A15-2B7C9E0D4F60}: the driver's class but for its last byte.
constexpr CLSID nearlyTheDriverClass = {
    0x8c2f6b1e, 0x4d3a, 0x4e7b, {0x9a, 0x15, 0x2b, 0x7c, 0x9e, 0x0d, 0x4f, 0x60}};

// What an output argument holds before a call that must clear it.
void* const untouched = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x5a5a5a5a));

class ModuleEntry : public DriverHostTest {
protected:
    void SetUp() override {
        DriverHostTest::SetUp();
        driver = std::make_unique<LoadedDriver>();
        ASSERT_TRUE(driver->loaded());
    }

    void TearDown() override {
        if (driver && driver->loaded()) {
            EXPECT_EQ(driver->canUnloadNow(), S_OK) << "an object of the module is still alive";
            driver.reset();
        }
        DriverHostTest::TearDown();
    }

    HRESULT getClassObject(REFCLSID clsid, REFIID riid, void** out) {
        return driver->getClassObject(clsid, riid, out);
    }
    HRESULT canUnloadNow() { return driver->canUnloadNow(); }

    ComPtr<IClassFactory> classObject() {
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(getClassObject(torven::CLSID_TorvenLocationDriver, IID_IClassFactory,
                                 factory.putVoid()),
                  S_OK);
        return factory;
    }

    std::unique_ptr<LoadedDriver> driver;
};

TEST_F(ModuleEntry, TheFiveEntryPointsResolveAndTheEntryRoutineDoesNot) {
    for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                             "DllUnregisterServer", "Microsoft_WDF_UMDF_Version"}) {
        EXPECT_NE(GetProcAddress(driver->handle, name), nullptr) << name;
    }
    // The entry routine and the module's own functions are in it, but not exported.
    for (const char* name : {"DllMain", "_ZN6torven10lockModuleEv", "_ZN6torven15registerTracingEv"}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetProcAddress(driver->handle, name), nullptr) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND)) << name;
    }
}

TEST_F(ModuleEntry, DeclaresFrameworkVersionOneNine) {
    struct Version {
        ULONG major;
        ULONG minor;
    };
    const auto* version = reinterpret_cast<const Version*>(
        GetProcAddress(driver->handle, "Microsoft_WDF_UMDF_Version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->major, 1u);
    EXPECT_EQ(version->minor, 9u);
}

TEST_F(ModuleEntry, RegistrationDoesNothingAndSucceeds) {
    using Registration = HRESULT(STDMETHODCALLTYPE*)();
    for (const char* name : {"DllRegisterServer", "DllUnregisterServer"}) {
        const auto call = torven::procAddressAs<Registration>(GetProcAddress(driver->handle, name));
        ASSERT_NE(call, nullptr) << name;
        EXPECT_EQ(call(), S_OK) << name;
        EXPECT_EQ(call(), S_OK) << name << ", again";
    }
    EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(ModuleEntry, ServesNoClassButTheDriver) {
    const struct {
        const char* legend;
        CLSID clsid;
    } cases[] = {
        {"no class", GUID_NULL},
        {"another class of the process", CLSID_SensorClassExtension},
        {"the driver's class but for one byte", nearlyTheDriverClass},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        for (const IID* riid : {&IID_IClassFactory, &IID_IUnknown}) {
            void* out = untouched;
            EXPECT_EQ(getClassObject(c.clsid, *riid, &out), CLASS_E_CLASSNOTAVAILABLE);
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(getClassObject(torven::CLSID_TorvenLocationDriver, IID_IClassFactory, nullptr),
              E_POINTER);
    EXPECT_EQ(getClassObject(GUID_NULL, IID_IClassFactory, nullptr), E_POINTER)
        << "the output is checked before the class";
}

TEST_F(ModuleEntry, TheClassObjectAnswersIUnknownAndIClassFactoryOnly) {
    const struct {
        const char* legend;
        const IID* riid;
        HRESULT expected;
    } cases[] = {
        {"IUnknown", &IID_IUnknown, S_OK},
        {"IClassFactory", &IID_IClassFactory, S_OK},
        {"the driver entry's interface", &IID_IDriverEntry, E_NOINTERFACE},
        {"a device callback interface", &IID_IPnpCallbackHardware, E_NOINTERFACE},
        {"no interface", &GUID_NULL, E_NOINTERFACE},
    };
    const ComPtr<IClassFactory> factory = classObject();
    ASSERT_TRUE(factory);
    ComPtr<IUnknown> identity;
    ASSERT_EQ(factory->QueryInterface(IID_IUnknown, identity.putVoid()), S_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ComPtr<IUnknown> exported;
        void* out = untouched;
        EXPECT_EQ(getClassObject(torven::CLSID_TorvenLocationDriver, *c.riid, &out), c.expected);
        exported.attach(static_cast<IUnknown*>(out == untouched ? nullptr : out));
        ComPtr<IUnknown> asked;
        EXPECT_EQ(factory->QueryInterface(*c.riid, asked.putVoid()), c.expected);
        if (c.expected == S_OK) {
            ASSERT_TRUE(exported);
            // One class object, made on first request and kept for the module's life.
            ComPtr<IUnknown> exportedIdentity;
            ASSERT_EQ(exported->QueryInterface(IID_IUnknown, exportedIdentity.putVoid()), S_OK);
            EXPECT_EQ(exportedIdentity, identity);
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_FALSE(asked);
        }
    }
    EXPECT_EQ(canUnloadNow(), S_OK) << "the class object's own references do not hold the module";
}

TEST_F(ModuleEntry, AClassObjectThatCannotBeMadeIsMadeOnTheNextRequest) {
    ComPtr<IClassFactory> factory;
    torven::testing::failAllocation(1);
    const HRESULT refused = getClassObject(torven::CLSID_TorvenLocationDriver, IID_IClassFactory,
                                           factory.putVoid());
    ASSERT_TRUE(torven::testing::disarmAllocationFailure()) << "the class object was made already";
    EXPECT_EQ(refused, E_OUTOFMEMORY);
    EXPECT_FALSE(factory);
    EXPECT_TRUE(classObject());
}

TEST_F(ModuleEntry, CreateInstanceRefusesAggregationWhateverTheInterface) {
    const ComPtr<IClassFactory> factory = classObject();
    ASSERT_TRUE(factory);
    comtest::CountedObject* const outer = new comtest::CountedObject();
    for (const IID* riid : {&IID_IUnknown, &IID_IDriverEntry, &IID_IClassFactory, &GUID_NULL}) {
        void* out = untouched;
        EXPECT_EQ(factory->CreateInstance(outer, *riid, &out), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(canUnloadNow(), S_OK) << "no driver was made";
    }
    EXPECT_EQ(outer->references(), 1u) << "the outer object is not kept";
    outer->Release();
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDriverEntry, nullptr), E_POINTER);
}

TEST_F(ModuleEntry, ADriverIsMadeForItsInterfacesAndDestroyedWhenAskedForAnother) {
    const struct {
        const char* legend;
        const IID* riid;
        HRESULT expected;
    } cases[] = {
        {"IUnknown", &IID_IUnknown, S_OK},
        {"the driver entry's interface", &IID_IDriverEntry, S_OK},
        {"the class object's interface", &IID_IClassFactory, E_NOINTERFACE},
        {"a device callback interface", &IID_IPnpCallbackHardware, E_NOINTERFACE},
        {"no interface", &GUID_NULL, E_NOINTERFACE},
    };
    const ComPtr<IClassFactory> factory = classObject();
    ASSERT_TRUE(factory);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        void* out = untouched;
        EXPECT_EQ(factory->CreateInstance(nullptr, *c.riid, &out), c.expected);
        if (c.expected != S_OK) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(canUnloadNow(), S_OK) << "the refused driver is gone";
            continue;
        }
        ASSERT_NE(out, nullptr);
        ASSERT_NE(out, untouched);
        ComPtr<IUnknown> made;
        made.attach(static_cast<IUnknown*>(out));
        ComPtr<IDriverEntry> entry;
        EXPECT_EQ(made.queryTo(entry), S_OK);
        EXPECT_EQ(canUnloadNow(), S_FALSE) << "the driver holds the module";
        entry = nullptr;
        made = nullptr;
        EXPECT_EQ(canUnloadNow(), S_OK);
    }
}

TEST_F(ModuleEntry, ADriverThatCannotBeAllocatedIsOutOfMemory) {
    const ComPtr<IClassFactory> factory = classObject();
    ASSERT_TRUE(factory);
    ComPtr<IDriverEntry> entry;
    torven::testing::failAllocation(1);
    const HRESULT made = factory->CreateInstance(nullptr, IID_IDriverEntry, entry.putVoid());
    ASSERT_TRUE(torven::testing::disarmAllocationFailure());
    EXPECT_EQ(made, E_OUTOFMEMORY);
    EXPECT_FALSE(entry);
    EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(ModuleEntry, CanUnloadOnlyWithoutDriversAndServerLocks) {
    const ComPtr<IClassFactory> factory = classObject();
    ASSERT_TRUE(factory);
    ComPtr<IDriverEntry> first;
    ComPtr<IDriverEntry> second;
    const auto makeDriver = [&factory](ComPtr<IDriverEntry>& entry) {
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDriverEntry, entry.putVoid()), S_OK);
    };
    const struct {
        const char* legend;
        std::function<void()> step;
        HRESULT expected;
    } steps[] = {
        {"nothing made but the class object", [] {}, S_OK},
        {"one driver", [&] { makeDriver(first); }, S_FALSE},
        {"two drivers", [&] { makeDriver(second); }, S_FALSE},
        {"one of them released", [&] { first = nullptr; }, S_FALSE},
        {"both released", [&] { second = nullptr; }, S_OK},
        {"a server lock", [&] { factory->LockServer(TRUE); }, S_FALSE},
        {"a second server lock", [&] { factory->LockServer(TRUE); }, S_FALSE},
        {"one unlocked", [&] { factory->LockServer(FALSE); }, S_FALSE},
        {"a driver beside the lock", [&] { makeDriver(first); }, S_FALSE},
        {"the lock given back", [&] { factory->LockServer(FALSE); }, S_FALSE},
        {"the driver released", [&] { first = nullptr; }, S_OK},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.legend);
        s.step();
        EXPECT_EQ(canUnloadNow(), s.expected);
    }
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
}

// An unlock the host never locked for gives back no lock of a live object, and
// does not cancel a later lock either.
TEST_F(ModuleEntry, AnUnmatchedServerUnlockGivesBackNothing) {
    const ComPtr<IClassFactory> factory = classObject();
    ASSERT_TRUE(factory);
    ComPtr<IDriverEntry> entry;
    const struct {
        const char* legend;
        std::function<void()> step;
        HRESULT expected;
    } steps[] = {
        {"a driver",
         [&] {
             ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDriverEntry, entry.putVoid()), S_OK);
         },
         S_FALSE},
        {"an unlock without a lock", [&] { EXPECT_EQ(factory->LockServer(FALSE), S_OK); },
         S_FALSE},
        {"another one", [&] { EXPECT_EQ(factory->LockServer(FALSE), S_OK); }, S_FALSE},
        {"the driver released", [&] { entry = nullptr; }, S_OK},
        {"an unlock with nothing alive", [&] { EXPECT_EQ(factory->LockServer(FALSE), S_OK); },
         S_OK},
        {"a lock after them all", [&] { EXPECT_EQ(factory->LockServer(TRUE), S_OK); }, S_FALSE},
        {"its unlock", [&] { EXPECT_EQ(factory->LockServer(FALSE), S_OK); }, S_OK},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.legend);
        s.step();
        EXPECT_EQ(canUnloadNow(), s.expected);
    }
}

TEST_F(ModuleEntry, AHostedDeviceHoldsTheModuleUntilTheHostStops) {
    startHost();
    ASSERT_EQ(host->prepareHardware(), S_OK);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    // The queue and the sensor go with the release, the device and the driver only
    // when the host stops.
    EXPECT_EQ(host->releaseHardware(), S_OK);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    EXPECT_EQ(host->stop(), S_OK);
    host.reset();
    EXPECT_EQ(canUnloadNow(), S_OK);
}

// The module loaded afresh, without the fixture's load holding it.
class ModuleLoad : public DriverHostTest {
protected:
    const std::wstring path = std::wstring(modulePath.begin(), modulePath.end());
};

TEST_F(ModuleLoad, ATraceRegistrationRefusedDoesNotStopTheModule) {
    standin::failTraceRegistrations(1, ERROR_NOT_ENOUGH_MEMORY);
    {
        LoadedDriver driver;
        standin::failTraceRegistrations(0, ERROR_SUCCESS);
        ASSERT_TRUE(driver.loaded());
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(driver.getClassObject(torven::CLSID_TorvenLocationDriver, IID_IClassFactory,
                                        factory.putVoid()),
                  S_OK);
        ComPtr<IDriverEntry> entry;
        ASSERT_TRUE(factory);
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDriverEntry, entry.putVoid()), S_OK);
        EXPECT_EQ(standin::enableTraceProvider(torven::traceControlGuid, TRACE_LEVEL_INFORMATION,
                                               torven::traceFlagDriver),
                  static_cast<ULONG>(ERROR_NOT_FOUND))
            << "the module runs without tracing";
    }
    EXPECT_FALSE(driverIsMapped());
}

TEST_F(ModuleLoad, ALoadThatRunsOutOfMemoryLeavesNothingMapped) {
    // The platform's own first-use state is made by a load that succeeds.
    {
        LoadedDriver warm;
        ASSERT_TRUE(warm.loaded());
    }
    bool refusedItself = false;
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
        torven::testing::failAllocation(nth);
        const HMODULE module = LoadLibraryW(path.c_str());
        const DWORD error = GetLastError();
        const bool struck = torven::testing::disarmAllocationFailure();
        if (module != nullptr) {
            FreeLibrary(module);
            EXPECT_FALSE(driverIsMapped());
            if (!struck) {
                break;  // every allocation of the load has been failed once
            }
            continue;
        }
        EXPECT_TRUE(error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_DLL_INIT_FAILED) << error;
        // A module that cannot make its own lock refuses to attach.
        refusedItself = refusedItself || error == ERROR_DLL_INIT_FAILED;
        EXPECT_FALSE(driverIsMapped());
        ASSERT_LT(nth, 1000) << "the load never got through";
    }
    EXPECT_TRUE(refusedItself);
}

}  // namespace
}  // namespace drivertest
