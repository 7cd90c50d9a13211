#include "run/Progress.h"

#include "sinks/TerminalLine.h"
#include "system/Terminal.h"

#include <cstdio>

namespace sim {

Progress::Progress(std::function<std::string()> text, std::chrono::milliseconds after)
    : line(std::move(text)), delay(after) {}

Progress::~Progress() { stop(); }

bool Progress::wanted() { return standardErrorIsTerminal(); }

void Progress::start() {
    thread = std::thread([this] { run(); });
}

void Progress::stop() {
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    woken.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void Progress::run() {
    std::unique_lock<std::mutex> hold(lock);
    if (woken.wait_for(hold, delay, [this] { return stopping; })) {
        return;  // a short replay shows nothing
    }
    do {
        // Made before the terminal's lock is taken: it reads counts under other locks.
        std::string text = line();
        // One column short of the width: a line that fills it wraps on some terminals.
        const std::size_t columns = terminalColumns();
        if (columns > 1 && text.size() >= columns) {
            text.resize(columns - 1);
        }
        TerminalLine::draw(text);
    } while (!woken.wait_for(hold, std::chrono::milliseconds(250), [this] { return stopping; }));
    const auto cleared = TerminalLine::cleared();
}

}  // namespace sim
