// host-bench: the whole driver in the stand-in framework host, the position library
// reading a drive file, clients subscribed through the sensor class extension.
//
//   host-bench [--fixes=N] [--events=N] [--rounds=R] [benchmark options]
//                                    the benchmarks below, then their figures
//   host-bench --idle SECONDS        the idle count (no benchmark library involved)
//
// Benchmarks, each beside its reference in the same run. A reference timed long
// before its subject meets another load, so the run is made of R rounds (5 unless
// given), each running every benchmark with its share of the fixes or events, each
// right after a bare wake-up of its own: the ratios reported are the medians over
// the rounds of each round's ratio to the bare wake-up just before it.
//   BareWakeUp          the reference: one platform thread sets an event another
//                       waits on; from just before SetEvent to the waiter's return
//   FixLatency          from the hand-over of the delivery that carries the modem's
//                       own sentence to the sentence callback (the position
//                       library's hand-over hook runs just before it) to the
//                       client's receipt of the data-updated event: the intake,
//                       the wake-up of the event worker, its report and the class
//                       extension's post
//   DataEvent/N         the same with N subscribed clients, to the last client's
//                       receipt, and the event worker's CPU time per event
//
// The drive is lockstepped: after each fix the delivery thread waits in its hook
// until every client has the event and the platform is idle again (standin's
// waitUntilIdle), so each fix starts with the worker blocked, as a fix a second
// finds it; the bare wake-up starts from a blocked waiter in the same way.
//
// The idle count runs with a live source that stays silent: the position library
// reads a FIFO whose writer, this program, sends a short drive and then nothing.
#include "BenchSupport.h"

#include "driver/DriverClass.h"
#include "positionlib/LocationHelper.h"

#include <platform/Loader.h>
#include <platform/PortableDevice.h>
#include <platform/Sensors.h>
#include <standin/FrameworkHost.h>
#include <standin/Idle.h>
#include <standin/SensorClient.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using bench::fs::path;

std::int64_t nanosecondsSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "host-bench: %s\n", what.c_str());
    std::exit(1);
}

// ---- Lockstep through the delivery hook ----

// Holds the delivery thread after the first delivery until open(), and after each
// fix until the benchmark has seen it through and release()s it.
class Lockstep {
public:
    Lockstep(std::vector<bool> fixAt, std::size_t clients)
        : fixAt_(std::move(fixAt)), clients_(clients) {}

    static void hook(void* context) { static_cast<Lockstep*>(context)->afterDelivery(); }
    // Just before each callback: the time a fix is handed over.
    static void handOverHook(void* context) {
        auto* lockstep = static_cast<Lockstep*>(context);
        const std::size_t delivery = lockstep->deliveries_;
        if (delivery < lockstep->fixAt_.size() && lockstep->fixAt_[delivery]) {
            lockstep->handedOver_ = Clock::now();
        }
    }

    // Run by each client's event callback for a data-updated event, on the thread
    // that posted it: the event worker.
    void received() {
        worker_.store(static_cast<pid_t>(gettid()), std::memory_order_relaxed);
        const std::size_t count = receipts_.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (count % clients_ == 0) {
            const Clock::time_point now = Clock::now();
            std::lock_guard<std::mutex> hold(lock_);
            lastReceipt_ = now;
            changed_.notify_all();
        }
    }

    void open() {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        changed_.notify_all();
    }

    // Waits for fix number fix (from 1): delivered, and every client's receipt.
    void awaitFix(std::size_t fix, Clock::time_point& delivered, Clock::time_point& received) {
        std::unique_lock<std::mutex> hold(lock_);
        const bool seen = changed_.wait_for(hold, std::chrono::seconds(20), [&] {
            return fixesDelivered_ >= fix && receipts_.load() >= fix * clients_;
        });
        if (!seen) {
            fail("fix " + std::to_string(fix) + " did not reach every client (" +
                 std::to_string(receipts_.load()) + " receipts)");
        }
        delivered = lastDelivered_;
        received = lastReceipt_;
    }

    void release() {
        std::lock_guard<std::mutex> hold(lock_);
        ++fixesReleased_;
        changed_.notify_all();
    }

    pid_t worker() const { return worker_.load(std::memory_order_relaxed); }

    // Holds nothing from now on.
    void finish() {
        std::lock_guard<std::mutex> hold(lock_);
        finished_ = true;
        changed_.notify_all();
    }

private:
    void afterDelivery() {
        const std::size_t delivery = deliveries_++;
        if (delivery == 0) {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [&] { return open_ || finished_; });
            return;
        }
        if (delivery >= fixAt_.size() || !fixAt_[delivery]) {
            return;
        }
        std::unique_lock<std::mutex> hold(lock_);
        lastDelivered_ = handedOver_;
        ++fixesDelivered_;
        changed_.notify_all();
        changed_.wait(hold, [&] { return fixesReleased_ >= fixesDelivered_ || finished_; });
    }

    const std::vector<bool> fixAt_;
    const std::size_t clients_;
    std::size_t deliveries_ = 0;  // the delivery thread's own
    Clock::time_point handedOver_;  // the delivery thread's own
    std::atomic<std::size_t> receipts_{0};
    std::atomic<pid_t> worker_{0};
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    bool finished_ = false;
    std::size_t fixesDelivered_ = 0;
    std::size_t fixesReleased_ = 0;
    Clock::time_point lastDelivered_;
    Clock::time_point lastReceipt_;
};

// ---- The driver in the host ----

// The first line changes nothing (the gate holds it); then one epoch a second, each
// ending in the modem's own sentence at a new position.
struct Drive {
    std::vector<std::string> lines;
    std::vector<bool> fixAt;
};

Drive lockstepDrive(std::size_t fixes) {
    Drive drive;
    drive.lines.push_back(
        bench::nmeaSentence("GPGSV,3,1,12,04,45,120,40,05,30,200,38,09,70,045,44,12,15,300,30"));
    const bench::Deliveries epochs = bench::syntheticDrive(static_cast<long>(fixes));
    for (const std::string& line : epochs.lines) {
        drive.lines.push_back(line);
    }
    drive.fixAt.resize(drive.lines.size());
    for (std::size_t i = 0; i < drive.lines.size(); ++i) {
        drive.fixAt[i] = drive.lines[i].compare(0, 6, "$PZXFI") == 0;
    }
    return drive;
}

// Where the position library reads the drive: a file it reads to its end, or a
// FIFO that this program writes the drive into and then holds open, silent, as a
// live source that sends nothing.
enum class Source { File, SilentFifo };

class HostedDriver {
public:
    explicit HostedDriver(const std::vector<std::string>& lines, Source source = Source::File)
        : installation_(TORVEN_LOCATION_HELPER) {
        std::string text;
        for (const std::string& line : lines) {
            text += line;
        }
        if (source == Source::File) {
            const path drive = installation_.folder() / "drive.nmea";
            std::FILE* out = std::fopen(drive.c_str(), "wb");
            if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
                fail("cannot write " + drive.string());
            }
            std::fclose(out);
            setenv("TORVEN_POSITION_SOURCE", drive.c_str(), 1);
        } else {
            // Opened for reading and writing, so that the open waits for no reader;
            // the drive must fit the pipe's buffer.
            const path fifo = installation_.folder() / "drive.fifo";
            if (mkfifo(fifo.c_str(), 0600) != 0) {
                fail("cannot make the FIFO " + fifo.string());
            }
            fifo_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
            if (fifo_ < 0 || text.size() > 16384 ||
                write(fifo_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                fail("cannot write the drive into " + fifo.string());
            }
            setenv("TORVEN_POSITION_SOURCE", fifo.c_str(), 1);
        }

        const std::set<pid_t> before = bench::liveThreads();
        standin::FrameworkHostOptions options = installation_.hostOptions();
        options.queueThreads = 4;
        const std::string module = TORVEN_DRIVER_MODULE;
        if (FAILED(standin::FrameworkHost::start(std::wstring(module.begin(), module.end()),
                                                 torven::CLSID_TorvenLocationDriver, options,
                                                 host_))) {
            fail("the host could not load " + module);
        }
        const std::set<pid_t> started = bench::liveThreads();
        hostThreads_ = bench::newThreads(before, started);
        if (FAILED(host_->prepareHardware()) || FAILED(host_->enterD0(PowerActionNone))) {
            fail("hardware preparation failed");
        }
        const std::set<pid_t> prepared = bench::liveThreads();
        preparedThreads_ = bench::newThreads(started, prepared);
        threadsBeforeStream_ = prepared;

        const std::wstring helperPath =
            (installation_.folder() / "system/drivers/UMDF/LocationHelper.dll").wstring();
        helper_ = LoadLibraryW(helperPath.c_str());
        if (helper_ != nullptr) {
            setHook_ = torven::procAddressAs<LocationHelperSetDeliveryHookFn>(
                GetProcAddress(helper_, "LocationHelperSetDeliveryHook"));
            setHandOverHook_ = torven::procAddressAs<LocationHelperSetHandOverHookFn>(
                GetProcAddress(helper_, "LocationHelperSetHandOverHook"));
        }
        if (setHook_ == nullptr || setHandOverHook_ == nullptr) {
            fail("the position library has no delivery or hand-over hook");
        }
    }

    ~HostedDriver() {
        for (auto& client : clients_) {
            client->sensor.reset();
            host_->closeFile(client->file);
        }
        clients_.clear();
        host_->releaseHardware();
        if (host_->stop() != S_OK) {
            std::fprintf(stderr, "host-bench: the driver module stayed loaded\n");
        }
        host_.reset();
        setHook_(nullptr, nullptr);
        setHandOverHook_(nullptr, nullptr);
        FreeLibrary(helper_);
        unsetenv("TORVEN_POSITION_SOURCE");
        if (fifo_ >= 0) {
            close(fifo_);
        }
    }

    HostedDriver(const HostedDriver&) = delete;
    HostedDriver& operator=(const HostedDriver&) = delete;

    // The lockstep's hooks: after each delivery, and just before each.
    void setHooks(Lockstep* lockstep) {
        setHandOverHook_(lockstep != nullptr ? &Lockstep::handOverHook : nullptr, lockstep);
        setHook_(lockstep != nullptr ? &Lockstep::hook : nullptr, lockstep);
    }

    // A client on a file of its own, connected and subscribed; the first connection
    // starts the position library.
    void addClient(standin::SensorClient::EventCallback callback) {
        auto client = std::make_unique<Client>();
        if (FAILED(host_->createFile(client->file))) {
            fail("no client file");
        }
        standin::FrameworkHost* const on = host_.get();
        client->sensor = std::make_unique<standin::SensorClient>(
            [on](IWDFFile* file, ULONG code, const void* in, size_t inSize, void* out,
                 size_t outSize, size_t* information) {
                return on->deviceIoControl(file, code, in, inSize, out, outSize, information);
            },
            client->file.get());
        if (FAILED(client->sensor->setEventCallback(std::move(callback))) ||
            FAILED(client->sensor->connect(L"TorvenLocation")) ||
            FAILED(client->sensor->subscribe(L"TorvenLocation"))) {
            fail("a client could not connect and subscribe");
        }
        clients_.push_back(std::move(client));
        if (streamThreads_.empty()) {
            streamThreads_ = bench::newThreads(threadsBeforeStream_, bench::liveThreads());
        }
    }

    // Threads by what made them: the host's start, hardware preparation (the
    // framework's queue threads, which run the driver's callbacks, and the event
    // worker) and the first connection (the position library's delivery thread).
    const std::vector<pid_t>& hostThreads() const { return hostThreads_; }
    const std::vector<pid_t>& preparedThreads() const { return preparedThreads_; }
    const std::vector<pid_t>& streamThreads() const { return streamThreads_; }

private:
    struct Client {
        torven::ComPtr<IWDFFile> file;
        std::unique_ptr<standin::SensorClient> sensor;
    };

    bench::Installation installation_;
    std::unique_ptr<standin::FrameworkHost> host_;
    HMODULE helper_ = nullptr;
    LocationHelperSetDeliveryHookFn setHook_ = nullptr;
    LocationHelperSetHandOverHookFn setHandOverHook_ = nullptr;
    int fifo_ = -1;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<pid_t> hostThreads_;
    std::vector<pid_t> preparedThreads_;
    std::set<pid_t> threadsBeforeStream_;
    std::vector<pid_t> streamThreads_;
};

// ---- Figures kept for the summary ----

struct Samples {
    std::vector<std::int64_t> nanoseconds;
    double workerNanosecondsPerEvent = 0;
    std::size_t clients = 0;
};
std::map<std::string, Samples> results;
std::vector<std::string> resultOrder;

Samples& resultFor(const std::string& name) {
    if (results.count(name) == 0) {
        resultOrder.push_back(name);
    }
    return results[name];
}

void reportPercentiles(benchmark::State& state, const std::vector<std::int64_t>& sorted) {
    state.counters["median_ns"] = static_cast<double>(bench::percentile(sorted, 0.5));
    state.counters["p99_ns"] = static_cast<double>(bench::percentile(sorted, 0.99));
}

// ---- The reference: the platform's bare wake-up ----

struct WakeUp {
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable woke;
    std::size_t wakes = 0;
    Clock::time_point lastWake;
};

DWORD WINAPI wakeUpWaiter(LPVOID parameter) {
    auto* wake = static_cast<WakeUp*>(parameter);
    for (;;) {
        WaitForSingleObject(wake->go, INFINITE);
        const Clock::time_point now = Clock::now();
        if (wake->stop.load()) {
            return 0;
        }
        std::lock_guard<std::mutex> hold(wake->lock);
        wake->lastWake = now;
        ++wake->wakes;
        wake->woke.notify_all();
    }
}

void bareWakeUp(benchmark::State& state, const std::string& name) {
    WakeUp wake;
    HANDLE waiter = CreateThread(nullptr, 0, wakeUpWaiter, &wake, 0, nullptr);
    if (wake.go == nullptr || waiter == nullptr) {
        fail("no event or thread for the bare wake-up");
    }
    std::vector<std::int64_t> samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        standin::waitUntilIdle(5000);
        std::unique_lock<std::mutex> hold(wake.lock);
        const std::size_t seen = wake.wakes;
        hold.unlock();
        const Clock::time_point set = Clock::now();
        SetEvent(wake.go);
        hold.lock();
        wake.woke.wait(hold, [&] { return wake.wakes > seen; });
        const std::int64_t took = nanosecondsSince(set, wake.lastWake);
        hold.unlock();
        samples.push_back(took);
        state.SetIterationTime(static_cast<double>(took) * 1e-9);
    }
    wake.stop = true;
    SetEvent(wake.go);
    WaitForSingleObject(waiter, INFINITE);
    CloseHandle(waiter);
    CloseHandle(wake.go);
    std::sort(samples.begin(), samples.end());
    reportPercentiles(state, samples);
    resultFor(name).nanoseconds = std::move(samples);
}

// ---- A fix through the driver to N clients ----

void dataEvents(benchmark::State& state, const std::string& name, std::size_t clients) {
    const auto fixes = static_cast<std::size_t>(state.max_iterations);
    const Drive drive = lockstepDrive(fixes + 2);
    Lockstep lockstep(drive.fixAt, clients);
    HostedDriver driver(drive.lines);
    driver.setHooks(&lockstep);
    for (std::size_t i = 0; i < clients; ++i) {
        driver.addClient([&lockstep](const standin::SensorEvent& event) {
            if (event.kind == standin::SensorEvent::Kind::dataUpdated) {
                lockstep.received();
            }
        });
    }
    lockstep.open();

    std::vector<std::int64_t> samples;
    samples.reserve(fixes);
    std::size_t fix = 0;
    std::uint64_t workerStart = 0;
    for (auto _ : state) {
        ++fix;
        Clock::time_point delivered;
        Clock::time_point received;
        lockstep.awaitFix(fix, delivered, received);
        if (fix == 1) {
            // The first fix also makes the sensor ready; its state event is not
            // counted in the worker's time.
            standin::waitUntilIdle(5000);
            workerStart = bench::threadRunNanoseconds(lockstep.worker());
        }
        const std::int64_t took = nanosecondsSince(delivered, received);
        samples.push_back(took);
        state.SetIterationTime(static_cast<double>(std::max<std::int64_t>(took, 0)) * 1e-9);
        standin::waitUntilIdle(5000);
        lockstep.release();
    }
    const std::uint64_t workerEnd = bench::threadRunNanoseconds(lockstep.worker());
    lockstep.finish();
    driver.setHooks(nullptr);

    Samples& kept = resultFor(name);
    if (fixes > 1) {
        kept.workerNanosecondsPerEvent =
            static_cast<double>(workerEnd - workerStart) / static_cast<double>(fixes - 1);
    }
    kept.clients = clients;
    std::sort(samples.begin(), samples.end());
    reportPercentiles(state, samples);
    state.counters["worker_cpu_ns_per_event"] = kept.workerNanosecondsPerEvent;
    state.counters["worker_cpu_ns_per_client"] =
        kept.workerNanosecondsPerEvent / static_cast<double>(clients);
    kept.nanoseconds = std::move(samples);
}

// ---- Idle ----

struct ThreadGroup {
    const char* name;
    std::vector<pid_t> threads;
};

int runIdle(double seconds) {
    // A short drive through a live source that then stays silent: the library waits
    // for text that does not come. The gate holds the first line until the client
    // has subscribed, so that it hears of all five fixes and the sensor's readiness.
    const Drive drive = lockstepDrive(5);
    Lockstep gate(std::vector<bool>(drive.lines.size(), false), 1);
    HostedDriver driver(drive.lines, Source::SilentFifo);
    driver.setHooks(&gate);
    std::atomic<int> events{0};
    std::atomic<pid_t> poster{0};
    driver.addClient([&](const standin::SensorEvent&) {
        poster = static_cast<pid_t>(gettid());
        ++events;
    });
    gate.open();

    // The reference: a platform thread blocked on an event nobody sets.
    HANDLE never = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE blocked = CreateThread(
        nullptr, 0, [](LPVOID event) -> DWORD { return WaitForSingleObject(event, INFINITE); },
        never, 0, nullptr);
    // The drive's fixes are posted (close together, some as one event), then nothing
    // comes: wait for the first event and a quiet spell after the last.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    int seen = -1;
    while (Clock::now() < deadline && (events.load() == 0 || events.load() != seen)) {
        seen = events.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (events.load() == 0) {
        fail("no event reached the client");
    }
    gate.finish();
    driver.setHooks(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    standin::waitUntilIdle(5000);

    std::set<pid_t> known(driver.hostThreads().begin(), driver.hostThreads().end());
    std::vector<pid_t> worker{poster.load()};
    std::vector<pid_t> queue;
    for (const pid_t thread : driver.preparedThreads()) {
        if (thread != poster.load()) {
            queue.push_back(thread);
        }
    }
    known.insert(driver.preparedThreads().begin(), driver.preparedThreads().end());
    known.insert(driver.streamThreads().begin(), driver.streamThreads().end());
    std::vector<pid_t> reference;
    for (const pid_t thread : bench::liveThreads()) {
        if (thread != static_cast<pid_t>(gettid()) && known.count(thread) == 0) {
            reference.push_back(thread);
        }
    }
    const ThreadGroup groups[] = {
        {"event worker", worker},
        {"framework queue threads (driver callbacks)", queue},
        {"position library delivery thread", driver.streamThreads()},
        {"other threads of the host", driver.hostThreads()},
        {"reference: a thread blocked on an event", reference},
    };

    std::map<pid_t, bench::ThreadCounters> before;
    for (const ThreadGroup& group : groups) {
        for (const pid_t thread : group.threads) {
            bench::readThreadCounters(thread, before[thread]);
        }
    }
    const int eventsBefore = events.load();
    std::printf("host-bench: idle for %.0f s with a client connected and subscribed, the "
                "position library reading a live source (a FIFO) that sends nothing\n",
                seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));

    std::printf("%-46s %8s %10s %12s\n", "threads", "count", "wake-ups", "CPU time");
    for (const ThreadGroup& group : groups) {
        long wakeUps = 0;
        std::uint64_t cpu = 0;
        for (const pid_t thread : group.threads) {
            bench::ThreadCounters after;
            if (bench::readThreadCounters(thread, after)) {
                wakeUps += after.wakeUps() - before[thread].wakeUps();
                cpu += after.runNanoseconds - before[thread].runNanoseconds;
            }
        }
        std::printf("%-46s %8zu %10ld %9.3f ms\n", group.name, group.threads.size(), wakeUps,
                    static_cast<double>(cpu) / 1e6);
    }
    std::printf("events posted while idle: %d\n", events.load() - eventsBefore);
    SetEvent(never);
    WaitForSingleObject(blocked, INFINITE);
    CloseHandle(blocked);
    CloseHandle(never);
    return 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// A subject's rounds are NAME#R, each beside the bare wake-up BareWakeUp@NAME#R.
void printSummary(const std::vector<std::string>& subjects, int rounds) {
    std::printf("\n%-16s %8s %10s %10s %9s %9s %14s %14s\n", "figure", "samples", "median",
                "p99", "median/", "p99/", "worker CPU", "worker CPU");
    std::printf("%-16s %8s %10s %10s %9s %9s %14s %14s\n", "", "", "", "", "bare", "bare",
                "per event", "per client");
    std::vector<std::int64_t> allBare;
    for (const std::string& name : subjects) {
        std::vector<std::int64_t> pooled;
        std::vector<double> medianRatios, p99Ratios, workers;
        std::size_t clients = 0;
        for (int round = 0; round < rounds; ++round) {
            const std::string tag = name + "#" + std::to_string(round);
            const auto subject = results.find(tag);
            const auto bare = results.find("BareWakeUp@" + tag);
            if (subject == results.end() || bare == results.end() ||
                subject->second.nanoseconds.empty() || bare->second.nanoseconds.empty()) {
                continue;
            }
            const auto& sorted = subject->second.nanoseconds;
            const auto& bareSorted = bare->second.nanoseconds;
            pooled.insert(pooled.end(), sorted.begin(), sorted.end());
            allBare.insert(allBare.end(), bareSorted.begin(), bareSorted.end());
            medianRatios.push_back(static_cast<double>(bench::percentile(sorted, 0.5)) /
                                   static_cast<double>(bench::percentile(bareSorted, 0.5)));
            p99Ratios.push_back(static_cast<double>(bench::percentile(sorted, 0.99)) /
                                static_cast<double>(bench::percentile(bareSorted, 0.99)));
            workers.push_back(subject->second.workerNanosecondsPerEvent);
            clients = subject->second.clients;
        }
        if (pooled.empty()) {
            continue;
        }
        std::sort(pooled.begin(), pooled.end());
        char worker[32] = "";
        char perClient[32] = "";
        if (clients > 0) {
            std::snprintf(worker, sizeof worker, "%.0f ns", median(workers));
            std::snprintf(perClient, sizeof perClient, "%.0f ns",
                          median(workers) / static_cast<double>(clients));
        }
        std::printf("%-16s %8zu %7.1f us %7.1f us %9.2f %9.2f %14s %14s\n", name.c_str(),
                    pooled.size(), static_cast<double>(bench::percentile(pooled, 0.5)) / 1e3,
                    static_cast<double>(bench::percentile(pooled, 0.99)) / 1e3,
                    median(medianRatios), median(p99Ratios), worker, perClient);
    }
    std::sort(allBare.begin(), allBare.end());
    std::printf("%-16s %8zu %7.1f us %7.1f us\n", "BareWakeUp", allBare.size(),
                static_cast<double>(bench::percentile(allBare, 0.5)) / 1e3,
                static_cast<double>(bench::percentile(allBare, 0.99)) / 1e3);
    std::printf("(samples, median and p99 pooled over %d rounds; the ratios are the medians "
                "of the rounds' ratios)\n",
                rounds);
}

}  // namespace

int main(int argc, char** argv) {
    if (FAILED(CoInitializeEx(nullptr, 0))) {
        fail("CoInitializeEx failed");
    }
    int status = 0;
    if (argc >= 2 && std::strcmp(argv[1], "--idle") == 0) {
        status = runIdle(argc >= 3 ? std::atof(argv[2]) : 10.0);
        CoUninitialize();
        return status;
    }

    long fixes = 10000;
    long events = 2000;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--fixes=", 8) == 0) {
            fixes = std::atol(argv[i] + 8);
        } else if (std::strncmp(argv[i], "--events=", 9) == 0) {
            events = std::atol(argv[i] + 9);
        } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
        }
    }
    // Ours are taken out before the library sees the rest.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--fixes=", 8) != 0 &&
            std::strncmp(argv[i], "--events=", 9) != 0 &&
            std::strncmp(argv[i], "--rounds=", 9) != 0) {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }

    // Every subject right after a bare wake-up of its own, round after round; the
    // bare wake-up long enough for a median that holds still however short a round.
    constexpr long bareSamples = 1000;
    struct Subject {
        std::string name;
        std::size_t clients;
        long iterations;
    };
    const std::vector<Subject> subjects = {
        {"FixLatency", 1, std::max(2L, fixes / rounds)},
        {"DataEvent/1", 1, std::max(2L, events / rounds)},
        {"DataEvent/8", 8, std::max(2L, events / rounds)},
        {"DataEvent/64", 64, std::max(2L, events / rounds)},
    };
    std::vector<std::string> names;
    for (const Subject& subject : subjects) {
        names.push_back(subject.name);
    }
    for (int round = 0; round < rounds; ++round) {
        for (const Subject& subject : subjects) {
            const std::string tag = subject.name + "#" + std::to_string(round);
            const std::string bare = "BareWakeUp@" + tag;
            benchmark::RegisterBenchmark(bare.c_str(), [bare](benchmark::State& state) {
                bareWakeUp(state, bare);
            })->Iterations(std::max(bareSamples, subject.iterations / 2))->UseManualTime()->Unit(
                benchmark::kMicrosecond);
            const std::size_t clients = subject.clients;
            benchmark::RegisterBenchmark(tag.c_str(), [tag, clients](benchmark::State& state) {
                dataEvents(state, tag, clients);
            })->Iterations(subject.iterations)->UseManualTime()->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary(names, rounds);
    CoUninitialize();
    return status;
}
