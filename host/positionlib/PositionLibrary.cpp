// The library's exports and its one piece of process-wide state.
#include "LocationHelper.h"

#include "DeliveryHook.h"
#include "Session.h"
#include "Settings.h"
#include "Sources.h"
#include "Trace.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace torven::positionlib {
namespace {

class Library {
public:
    ~Library() {
        // Unloaded while started: the thread must not outlive the code it runs.
        std::unique_ptr<Session> running;
        {
            std::lock_guard<std::mutex> hold(lock_);
            running = std::move(session_);
        }
        running.reset();
    }

    bool start(SentenceCallback callback) {
        std::lock_guard<std::mutex> hold(lock_);
        if (state_ != State::Idle) {
            traceLine(state_ == State::Running ? "start refused: already started"
                                               : "start refused: still stopping");
            return false;
        }
        if (!callback) {
            traceLine("start refused: no callback");
            return false;
        }
        std::string error;
        const std::optional<Settings> settings = readSettings(error);
        if (!settings) {
            traceLine(error);
            return false;
        }
        UniqueFd source = openSource(settings->source, error, cancel_.load());
        if (!source) {
            traceLine(error);
            return false;
        }
        auto session =
            std::make_unique<Session>(*settings, std::move(source), callback, handOvers_, hooks_,
                                      ends_);
        // The new thread may call back into start or stop at once; it waits for the
        // lock, and by then deliveryThread_ tells it apart.
        if (!session->start(error)) {
            traceLine(error);
            return false;
        }
        deliveryThread_ = session->threadId();
        session_ = std::move(session);
        state_ = State::Running;
        return true;
    }

    bool stop() {
        std::unique_lock<std::mutex> hold(lock_);
        if (state_ != State::Idle && std::this_thread::get_id() == deliveryThread_) {
            traceLine("stop refused: called from the delivery thread");
            return false;
        }
        if (state_ == State::Stopping) {
            // Another stop is waiting for the thread; this one returns no sooner.
            stopped_.wait(hold, [this] { return state_ != State::Stopping; });
            return false;
        }
        if (state_ == State::Idle) {
            return false;
        }
        std::unique_ptr<Session> stopping = std::move(session_);
        state_ = State::Stopping;
        // Unlocked while joining: a callback still running may call start or stop.
        hold.unlock();
        stopping.reset();
        hold.lock();
        state_ = State::Idle;
        deliveryThread_ = std::thread::id();
        hold.unlock();
        stopped_.notify_all();
        return true;
    }

    void setHook(LocationHelperDeliveryHook hook, void* context) { hooks_.set(hook, context); }
    void setHandOverHook(LocationHelperDeliveryHook hook, void* context) {
        handOvers_.set(hook, context);
    }
    void setEndHook(LocationHelperEndHook hook, void* context) { ends_.set(hook, context); }
    void setCancel(int fd) { cancel_.store(fd); }

private:
    enum class State { Idle, Running, Stopping };

    // Declared first so that they outlive session_ whatever happens in the destructor.
    HookSlot handOvers_;
    HookSlot hooks_;
    EndHookSlot ends_;
    std::atomic<int> cancel_{-1};
    std::mutex lock_;
    std::condition_variable stopped_;
    State state_ = State::Idle;
    std::thread::id deliveryThread_;
    std::unique_ptr<Session> session_;
};

Library& library() {
    static Library instance;
    return instance;
}

}  // namespace
}  // namespace torven::positionlib

using torven::positionlib::library;
using torven::positionlib::traceLine;

// port and context: this build reads its source from the environment instead.
extern "C" BYTE LocationHelperStart(const wchar_t* /*port*/, SentenceCallback callback,
                                    const wchar_t* /*context*/) {
    try {
        return library().start(callback) ? 1 : 0;
    } catch (const std::exception& failure) {
        traceLine(std::string("start failed: ") + failure.what());
        return 0;
    }
}

extern "C" BYTE LocationHelperStop(void) {
    try {
        return library().stop() ? 1 : 0;
    } catch (const std::exception& failure) {
        traceLine(std::string("stop failed: ") + failure.what());
        return 0;
    }
}

extern "C" void LocationHelperSetDeliveryHook(LocationHelperDeliveryHook hook, void* context) {
    library().setHook(hook, context);
}

extern "C" void LocationHelperSetHandOverHook(LocationHelperDeliveryHook hook, void* context) {
    library().setHandOverHook(hook, context);
}

extern "C" void LocationHelperSetEndHook(LocationHelperEndHook hook, void* context) {
    library().setEndHook(hook, context);
}

extern "C" void LocationHelperSetCancelDescriptor(int fd) { library().setCancel(fd); }
