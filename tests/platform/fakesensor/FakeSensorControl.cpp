#include "FakeSensorControl.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace fakesensor {
namespace {

struct Shared {
    std::mutex lock;
    std::condition_variable postsEnded;
    std::vector<Call> calls;
    Clients clients;
    bool registered = false;
    Poster poster{};
    unsigned postsRunning = 0;
    std::condition_variable gateChanged;
    bool gateClosed = false;
    unsigned atGate = 0;
};

// Never destroyed: the module may be unloaded while the process exits.
Shared& shared() {
    static Shared* const instance = new Shared;
    return *instance;
}

// Runs one call of the poster with the module held loaded: the lock is not held
// while it runs, since the post calls the test's own callbacks.
template <typename Posting>
HRESULT withPoster(Posting posting) {
    Shared& s = shared();
    Poster poster;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (!s.registered) {
            return notLoaded;
        }
        poster = s.poster;
        ++s.postsRunning;
    }
    const HRESULT result = posting(poster);
    {
        std::lock_guard<std::mutex> hold(s.lock);
        --s.postsRunning;
    }
    s.postsEnded.notify_all();
    return result;
}

}  // namespace

void record(Call call) {
    Shared& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    s.calls.push_back(std::move(call));
}

std::vector<Call> takeCalls() {
    Shared& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    return std::exchange(s.calls, {});
}

void setClients(Clients clients) {
    Shared& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    s.clients = clients;
}

Clients clients() {
    Shared& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.clients;
}

void reset() {
    Shared& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    s.calls.clear();
    s.clients = Clients{};
    s.gateClosed = false;
    s.atGate = 0;
}

void closeGate() {
    Shared& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    s.gateClosed = true;
}

void openGate() {
    Shared& s = shared();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.gateClosed = false;
    }
    s.gateChanged.notify_all();
}

bool awaitArrivalAtGate() {
    Shared& s = shared();
    std::unique_lock<std::mutex> hold(s.lock);
    return s.gateChanged.wait_for(hold, std::chrono::seconds(5), [&s] { return s.atGate > 0; });
}

void passGate() {
    Shared& s = shared();
    std::unique_lock<std::mutex> hold(s.lock);
    ++s.atGate;
    s.gateChanged.notify_all();
    s.gateChanged.wait_for(hold, std::chrono::seconds(10), [&s] { return !s.gateClosed; });
    --s.atGate;
}

void registerPoster(const Poster& poster) {
    Shared& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    s.poster = poster;
    s.registered = true;
}

void withdrawPoster() {
    Shared& s = shared();
    std::unique_lock<std::mutex> hold(s.lock);
    s.registered = false;
    s.postsEnded.wait(hold, [&s] { return s.postsRunning == 0; });
    s.poster = Poster{};
}

HRESULT post(double latitude, double longitude) {
    return withPoster([=](const Poster& poster) { return poster.post(latitude, longitude); });
}

HRESULT postState(SensorState state) {
    return withPoster([=](const Poster& poster) { return poster.postState(state); });
}

}  // namespace fakesensor
