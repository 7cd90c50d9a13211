#include "FakeDriverLog.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace fakedriver {
namespace {

struct Shared {
    std::mutex lock;
    std::condition_variable arrivals;
    Behaviour behaviour;
    std::vector<std::string> log;
    unsigned arrived = 0;
};

Shared& shared() {
    static Shared* const instance = new Shared;
    return *instance;
}

}  // namespace

void reset() {
    Shared& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    s.behaviour = Behaviour{};
    s.log.clear();
    s.arrived = 0;
}

void configure(const Behaviour& behaviour) {
    Shared& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    s.behaviour = behaviour;
}

Behaviour behaviour() {
    Shared& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.behaviour;
}

void record(const std::string& entry) {
    Shared& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    s.log.push_back(entry);
}

std::vector<std::string> takeLog() {
    Shared& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    return std::exchange(s.log, {});
}

bool meet() {
    Shared& s = shared();
    std::unique_lock<std::mutex> hold(s.lock);
    ++s.arrived;
    s.arrivals.notify_all();
    return s.arrivals.wait_for(hold, std::chrono::milliseconds(s.behaviour.rendezvousTimeoutMs),
                               [&s] { return s.arrived >= s.behaviour.rendezvousParties; });
}

}  // namespace fakedriver
