#include "ComTestSupport.h"

#include <platform/Com.h>
#include <standin/ClassRegistry.h>
#include <standin/Faults.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using comtest::CountedObject;

// Together these give 8 * 500 = 4000 calls, so a failure armed at half the total falls on call
// 2000, while the threads are busy.
constexpr int threads = 8;
constexpr int callsPerThread = 500;

constexpr CLSID racedClass = {
    0x9B3E7A21, 0x4C6D, 0x4B08, {0xA7, 0x52, 0x1E, 0x90, 0x3F, 0xC8, 0x6D, 0x24}};

// The query takes the caller's reference and the Release() gives up the creator's own. If the
// query is refused, that Release() destroys the object.
HRESULT createCounted(REFIID riid, void** object) {
    CountedObject* created = new CountedObject;
    const HRESULT result = created->QueryInterface(riid, object);
    created->Release();
    return result;
}

// Runs `call` callsPerThread times on each of the threads at once and answers how
// many of all those calls failed.
template <typename Call>
int failuresAcrossThreads(Call call) {
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The workers capture this function's locals by reference, so they have to be joined
        // before it returns.
        workers.emplace_back([&] {
            // Without this gate the first workers could finish their calls before the last ones
            // had started, and the calls would hardly overlap.
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < callsPerThread; ++i) {
                if (!call()) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    go.store(true);
    for (std::thread& worker : workers) {
        worker.join();
    }
    return failures.load();
}

class ComConcurrency : public comtest::LeakChecked {};

// The counts are atomics and the armed failure is claimed by exactly one caller: a
// racy countdown fails twice or never, a racy count drifts from zero.
TEST_F(ComConcurrency, ArmedAllocationFailsExactlyOnceAcrossThreads) {
    const struct {
        const char* legend;
        void (*arm)(unsigned);
        bool (*allocateAndFree)();
    } cases[] = {
        {"task memory", standin::failTaskMemAlloc,
         [] {
             void* block = CoTaskMemAlloc(16);
             CoTaskMemFree(block);
             return block != nullptr;
         }},
        {"BSTR", standin::failBstrAlloc,
         [] {
             BSTR text = SysAllocString(L"raced");
             SysFreeString(text);
             return text != nullptr;
         }},
        {"SetValue", standin::failSetValue, [] { return !standin::setValueShouldFail(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        c.arm(threads * callsPerThread / 2);
        EXPECT_EQ(failuresAcrossThreads(c.allocateAndFree), 1);
    }
}

TEST_F(ComConcurrency, InjectedCreateFailsExactlyOnceAcrossThreads) {
    standin::registerClass(racedClass, createCounted);
    standin::failCreateInstance(racedClass, threads * callsPerThread / 2);
    const int failures = failuresAcrossThreads([] {
        // Initialised once on each worker, at its first call, so the thread joins COM before it
        // creates anything and later calls reuse the stored result.
        thread_local const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        EXPECT_TRUE(SUCCEEDED(joined));
        void* object = nullptr;
        const HRESULT result =
            CoCreateInstance(racedClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object);
        if (object != nullptr) {
            static_cast<IUnknown*>(object)->Release();
        }
        return SUCCEEDED(result);
    });
    EXPECT_EQ(failures, 1);
    standin::unregisterClass(racedClass);
}

TEST_F(ComConcurrency, ObjectCountsBalanceAcrossThreads) {
    // The call cannot fail, so the helper's answer is dropped; what matters is the balance
    // afterwards.
    failuresAcrossThreads([] {
        standin::objectCreated();
        standin::objectDestroyed();
        return true;
    });
    EXPECT_EQ(added().objects, 0);
}

}  // namespace
