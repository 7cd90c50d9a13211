// The class extension and its clients with requests, posts and callbacks on several
// threads at once, as the parallel queue and the driver's worker make them.
#include <standin/SensorClient.h>

#include "ComTestSupport.h"
#include "SensorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using namespace sensortest;
using standin::SensorClient;
using standin::SensorEvent;

LPWSTR sensorName() { return const_cast<LPWSTR>(L"TorvenLocation"); }

// A thread in the multithreaded apartment, as every framework and worker thread is.
template <typename Work>
std::thread inApartment(Work work) {
    // COM is entered and left on the new thread itself. The locals of work are gone before
    // CoUninitialize, so the interface pointers they hold are released while COM is still up.
    return std::thread([work] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        work();
        CoUninitialize();
    });
}

size_t count(const std::vector<Operation>& operations, Operation wanted) {
    return static_cast<size_t>(std::count(operations.begin(), operations.end(), wanted));
}

class SensorConcurrency : public comtest::InApartment {};

// Clients come and go and read while the worker posts. Each client sees its events
// in posting order, and the driver is told of every connection it is told to undo.
TEST_F(SensorConcurrency, PostsWhileClientsComeGoAndRead) {
    constexpr int clients = 4;
    constexpr int rounds = 60;
    constexpr ULONG posts = 400;
    Bound bound = Bound::make();
    ISensorClassExtension* extension = bound.extension.get();

    // Subscribed throughout, so it must see every post, each once, in order.
    const ComPtr<IWDFFile> steadyFile = FakeFile::make();
    SensorClient steady(directTo(extension), steadyFile.get());
    // Needs no lock: a single thread posts, and the vector is read only after that thread is
    // joined.
    std::vector<ULONG> steadySaw;
    steady.setEventCallback([&](const SensorEvent& event) {
        if (event.kind == SensorEvent::Kind::dataUpdated) {
            steadySaw.push_back(sequenceOf(event));
        }
    });
    // Done before any thread starts, or the first posts could be missed and steadySaw would not
    // begin at 1.
    ASSERT_EQ(steady.connect(L"TorvenLocation"), S_OK);
    ASSERT_EQ(steady.subscribe(L"TorvenLocation"), S_OK);

    std::atomic<bool> postingDone{false};
    std::atomic<int> outOfOrder{0};
    std::atomic<int> failedRequests{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.push_back(inApartment([&] {
            const ComPtr<IWDFFile> file = FakeFile::make();
            SensorClient client(directTo(extension), file.get());
            // Sequences start at 1, so 0 lets any first event pass. Gaps are expected while a
            // client is unsubscribed: 7 then 12 is in order, 12 then 12 is not.
            ULONG last = 0;
            client.setEventCallback([&](const SensorEvent& event) {
                if (event.kind != SensorEvent::Kind::dataUpdated) {
                    return;
                }
                const ULONG sequence = sequenceOf(event);
                if (sequence <= last) {
                    outOfOrder.fetch_add(1);
                }
                last = sequence;
            });
            const ComPtr<IPortableDeviceKeyCollection> asked =
                keyList({SENSOR_DATA_TYPE_LATITUDE_DEGREES});
            // At least 60 rounds, and on until the last post is out, so requests overlap the whole
            // run of posting.
            for (int round = 0; round < rounds || !postingDone.load(); ++round) {
                ComPtr<IPortableDeviceValues> values;
                // Each step must give exactly S_OK, which needs a clean start every round. Rounds
                // 1 and 2 undo everything, round 3 disconnects while still subscribed, round 5
                // unsubscribes but stays connected, and rounds 0 and 15 skip both steps.
                const bool ok = client.connect(L"TorvenLocation") == S_OK &&
                                client.subscribe(L"TorvenLocation") == S_OK &&
                                client.getDataFields(L"TorvenLocation", asked.get(), values) ==
                                    S_OK &&
                                (round % 3 == 0 || client.unsubscribe(L"TorvenLocation") == S_OK) &&
                                (round % 5 == 0 || client.disconnect(L"TorvenLocation") == S_OK);
                if (!ok) {
                    failedRequests.fetch_add(1);
                }
                // Without this the next connect would find the file still connected and answer
                // S_FALSE, which counts as a failed request.
                if (round % 5 == 0) {
                    // Left without a word: the cleanup speaks for it.
                    extension->CleanupFile(file.get());
                }
            }
            // The callback writes to last, which is destroyed before client, so it must be taken
            // away while both exist.
            client.setEventCallback(nullptr);
            extension->CleanupFile(file.get());
        }));
    }
    threads.push_back(inApartment([&] {
        for (ULONG sequence = 1; sequence <= posts; ++sequence) {
            extension->PostEvent(sensorName(),
                                 eventsOf({{SENSOR_EVENT_DATA_UPDATED, sequence}}).get());
            if (sequence % 10 == 0) {
                extension->PostStateChange(sensorName(), SENSOR_STATE_READY);
            }
        }
        postingDone.store(true);
    }));
    for (std::thread& thread : threads) {
        thread.join();
    }

    steady.setEventCallback(nullptr);
    // The steady client never disconnects by request, so its cleanup must supply the matching
    // unsubscribe and disconnect before the driver's record is counted.
    extension->CleanupFile(steadyFile.get());

    // The numbers 1 to 400; one comparison rules out a lost, repeated or misplaced post.
    std::vector<ULONG> everyPost(posts);
    std::iota(everyPost.begin(), everyPost.end(), 1u);
    EXPECT_EQ(steadySaw, everyPost);
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_EQ(failedRequests.load(), 0);
    const std::vector<Operation> operations = bound.driver->operations();
    // Totals vary from run to run with the number of rounds, so only the pairs are compared.
    EXPECT_EQ(count(operations, Operation::connect), count(operations, Operation::disconnect));
    EXPECT_EQ(count(operations, Operation::subscribe), count(operations, Operation::unsubscribe));
}

// Two connects of one file on two queue threads must not both reach the driver, or
// the file's one cleanup leaves the driver counting a client that is gone.
TEST_F(SensorConcurrency, ConnectsOfOneFileAtOnceReachTheDriverOnce) {
    constexpr int senders = 6;
    constexpr int trials = 50;
    for (int trial = 0; trial < trials; ++trial) {
        Bound bound = Bound::make();
        const ComPtr<IWDFFile> file = FakeFile::make();
        // Holds the senders back until all six exist, so that their connects collide instead of
        // running one after another as each thread starts.
        std::atomic<bool> go{false};
        std::atomic<int> connected{0};
        std::atomic<int> already{0};
        std::vector<std::thread> threads;
        for (int s = 0; s < senders; ++s) {
            threads.push_back(inApartment([&] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                // One sender should get S_OK and the other five S_FALSE, for a file already
                // connected.
                const HRESULT result =
                    send(bound.extension.get(), file.get(), Command::connect).result;
                (result == S_OK ? connected : already).fetch_add(1);
                EXPECT_TRUE(result == S_OK || result == S_FALSE) << std::hex << result;
            }));
        }
        go.store(true);
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(connected.load(), 1) << "trial " << trial;
        // One cleanup answers for six connects; had two reached the driver, one would be left
        // without its disconnect.
        bound.extension->CleanupFile(file.get());
        const std::vector<Operation> operations = bound.driver->operations();
        ASSERT_EQ(count(operations, Operation::connect), 1u) << "trial " << trial;
        ASSERT_EQ(count(operations, Operation::disconnect), 1u) << "trial " << trial;
    }
}

// Once setEventCallback(nullptr) returns, the callback it took away runs nowhere:
// its owner may then destroy what it uses.
TEST_F(SensorConcurrency, TakingTheCallbackAwayWaitsForACallInProgress) {
    Bound bound = Bound::make();
    const ComPtr<IWDFFile> file = FakeFile::make();
    auto client = std::make_unique<SensorClient>(directTo(bound.extension.get()), file.get());
    ASSERT_EQ(client->connect(L"TorvenLocation"), S_OK);
    ASSERT_EQ(client->subscribe(L"TorvenLocation"), S_OK);

    std::atomic<bool> inside{false};
    std::atomic<bool> afterRemoval{false};
    std::atomic<bool> removed{false};
    std::atomic<int> calls{0};
    // The 20 ms pause makes it likely that the removal lands inside a call. The removed flag is
    // read on both sides of it, to catch a call that starts late as well as one that runs on.
    client->setEventCallback([&](const SensorEvent&) {
        inside.store(true);
        if (removed.load()) {
            afterRemoval.store(true);
        }
        calls.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (removed.load()) {
            afterRemoval.store(true);
        }
    });
    std::atomic<bool> stop{false};
    std::thread poster = inApartment([&] {
        while (!stop.load()) {
            bound.extension->PostStateChange(sensorName(), SENSOR_STATE_READY);
        }
    });
    while (!inside.load()) {
        std::this_thread::yield();
    }
    client->setEventCallback(nullptr);
    // Set only after the removal has returned, so a call that sees true has broken the promise.
    removed.store(true);
    const int callsAtRemoval = calls.load();
    // Longer than the 20 ms pause, and the poster is still posting, so a late call has time to
    // start or finish and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.store(true);
    poster.join();

    EXPECT_FALSE(afterRemoval.load());
    EXPECT_EQ(calls.load(), callsAtRemoval);
    client.reset();
}

}  // namespace
