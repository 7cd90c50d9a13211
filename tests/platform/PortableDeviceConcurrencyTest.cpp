/*
 * Runs one value set, then one collection of each type, from several threads at once, and checks
 * that no call fails and that the contents left are those a correct lock must leave. acrossThreads
 * holds its workers at a flag until all are started, so that their loops overlap, and joins them
 * before it returns. Workers add their failures to an atomic counter, which the test reads after
 * the join together with the final counts.
 */
#include <platform/PortableDevice.h>

#include "ComTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using torven::ComPtr;

constexpr int threads = 4;
constexpr DWORD callsPerThread = 1000;

constexpr PROPERTYKEY key(DWORD pid) {
    return PROPERTYKEY{
        {0x6f20c4d1, 0x93ab, 0x4e5c, {0xb1, 0x7a, 0x0c, 0x55, 0xe2, 0x48, 0x39, 0xd6}}, pid};
}
constexpr PROPERTYKEY shared = key(1);

// Runs work(thread) on each of the threads at once.
template <typename Work>
void acrossThreads(Work work) {
    // The workers spin on this flag; without it the first could finish its loop before the last
    // had started.
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds only because every worker is joined before this
        // function returns.
        workers.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            work(t);
        });
    }
    go.store(true);
    for (std::thread& worker : workers) {
        worker.join();
    }
}

class PortableDeviceConcurrency : public comtest::InApartment {};

// Without the set's lock a replacement frees a string another thread is copying, and
// appends race on the vector; AddressSanitizer or ThreadSanitizer reports either.
TEST_F(PortableDeviceConcurrency, ASetTakesWritersAndReadersAtOnce) {
    auto values = create<IPortableDeviceValues>(CLSID_PortableDeviceValues);
    ASSERT_TRUE(values);
    ASSERT_EQ(values->SetStringValue(shared, L"first"), S_OK);
    std::atomic<int> failures{0};
    acrossThreads([&](int t) {
        // Thread 2 writes keys 102 and 202. The pids must not meet across threads or with the
        // shared key 1, or the final count would be wrong.
        const PROPERTYKEY own = key(100 + static_cast<DWORD>(t));
        const PROPERTYKEY passing = key(200 + static_cast<DWORD>(t));
        for (DWORD i = 0; i < callsPerThread; ++i) {
            PROPVARIANT got;
            // Initialised before the chain, which stops at its first failure: the variant is
            // cleared below even if GetValue never ran.
            PropVariantInit(&got);
            const bool ok = SUCCEEDED(values->SetUnsignedIntegerValue(own, i)) &&
                            SUCCEEDED(values->SetStringValue(shared, i % 2 ? L"odd" : L"even")) &&
                            SUCCEEDED(values->GetValue(shared, &got)) && got.vt == VT_LPWSTR &&
                            SUCCEEDED(values->SetSignedIntegerValue(passing, -1)) &&
                            SUCCEEDED(values->RemoveValue(passing));
            PropVariantClear(&got);
            if (!ok) {
                failures.fetch_add(1);
            }
        }
    });
    EXPECT_EQ(failures.load(), 0);

    DWORD count = 0;
    ASSERT_EQ(values->GetCount(&count), S_OK);
    // One shared key and one own key for each thread make 5; the passing keys were removed in the
    // round that set them.
    EXPECT_EQ(count, 1u + threads);
    for (int t = 0; t < threads; ++t) {
        ULONG last = 0;
        EXPECT_EQ(values->GetUnsignedIntegerValue(key(100 + static_cast<DWORD>(t)), &last), S_OK);
        // The last round stores 999, and no other thread writes this key.
        EXPECT_EQ(last, callsPerThread - 1) << "thread " << t;
    }
}

// Each thread removes only after it added, so the list is never empty when one
// removes, and ends empty.
TEST_F(PortableDeviceConcurrency, CollectionsTakeAddsAndRemovesAtOnce) {
    auto keys = create<IPortableDeviceKeyCollection>(CLSID_PortableDeviceKeyCollection);
    auto sets = create<IPortableDeviceValuesCollection>(CLSID_PortableDeviceValuesCollection);
    auto set = create<IPortableDeviceValues>(CLSID_PortableDeviceValues);
    ASSERT_TRUE(keys && sets && set);
    std::atomic<int> failures{0};
    acrossThreads([&](int t) {
        for (DWORD i = 0; i < callsPerThread; ++i) {
            PROPERTYKEY at{};
            ComPtr<IPortableDeviceValues> got;
            // Index 0 may hold another thread's entry, so the key read back is not compared; only
            // the success of each call counts.
            const bool ok = SUCCEEDED(keys->Add(key(static_cast<DWORD>(t)))) &&
                            SUCCEEDED(keys->GetAt(0, &at)) && SUCCEEDED(keys->RemoveAt(0)) &&
                            SUCCEEDED(sets->Add(set.get())) &&
                            SUCCEEDED(sets->GetAt(0, got.put())) && SUCCEEDED(sets->RemoveAt(0));
            if (!ok) {
                failures.fetch_add(1);
            }
        }
    });
    EXPECT_EQ(failures.load(), 0);

    // Starts at 1 so that an output left unwritten cannot pass for an empty collection.
    DWORD count = 1;
    EXPECT_EQ(keys->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sets->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    // The set was added 4000 times in all. AddRef makes the count 2 if only this pointer still
    // holds it, and Release then returns 1.
    set->AddRef();
    EXPECT_EQ(set->Release(), 1u) << "every reference the list took was given back";
}

}  // namespace
