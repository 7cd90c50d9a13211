#include "Progress.h"

#include <unistd.h>

#include <cstdio>

namespace sim {

Progress::Progress(std::function<std::string()> text, std::chrono::milliseconds after)
    : line(std::move(text)), delay(after) {}

Progress::~Progress() { stop(); }

bool Progress::wanted() { return isatty(STDERR_FILENO) == 1; }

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
        // Carriage return and erase to the end of the line: the line is rewritten.
        std::fprintf(stderr, "\r\033[K%s", line().c_str());
        std::fflush(stderr);
    } while (!woken.wait_for(hold, std::chrono::milliseconds(250), [this] { return stopping; }));
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

}  // namespace sim
