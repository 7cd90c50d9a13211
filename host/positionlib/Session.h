// One run of the library from a successful start to its stop: the open source, the
// delivery thread and what that thread keeps between reads.
#pragma once

#include "Chunking.h"
#include "DeliveryHook.h"
#include "ModemEmulation.h"
#include "LocationHelper.h"
#include "Pacing.h"
#include "Settings.h"
#include "StopSignal.h"
#include "UniqueFd.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace torven::positionlib {

class Session {
public:
    // The hooks belong to the library, which outlives every session.
    Session(const Settings& settings, UniqueFd source, SentenceCallback callback,
            HookSlot& handOvers, HookSlot& hooks, EndHookSlot& ends);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts the delivery thread; on failure error says why.
    bool start(std::string& error);
    // Returns once the thread has ended, and with it the last callback. Never call it
    // on the delivery thread.
    void stop();

    std::thread::id threadId() const { return thread_.get_id(); }

private:
    void run() noexcept;
    void readUntilEnd();
    // After the end of a live source: opens it again, waiting longer after each
    // failure. false once a stop has been asked for.
    bool reopen(std::string why);
    // Whether the connection's first bytes, these among them, are a gpsd's greeting.
    bool isGpsd(std::string_view bytes);
    // false once a stop has been asked for.
    bool feed(std::string_view bytes);
    bool feedAsRead(std::string_view bytes);
    bool feedPaced(std::string_view bytes);
    bool deliverReady();
    void deliverRest();
    void deliver(const std::string& piece);

    const Pace pace_;
    const SourceSetting sourceSetting_;
    const bool reconnect_;
    UniqueFd source_;
    const SentenceCallback callback_;
    HookSlot& handOvers_;
    HookSlot& hooks_;
    EndHookSlot& ends_;
    Backoff backoff_;
    Chunker chunker_;
    std::optional<ModemEmulation> emulation_;
    std::string emulated_;
    Pacer pacer_;
    std::string line_;  // the line being gathered when paced
    std::string piece_;
    std::string opening_;          // the connection's first bytes, while they may be gpsd's
    bool openingDecided_ = false;  // they are not
    StopSignal stop_;
    std::thread thread_;
};

}  // namespace torven::positionlib
