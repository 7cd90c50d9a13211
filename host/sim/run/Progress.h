// The progress of a long replay: once it has run for about two seconds, one line on
// standard error, rewritten in place a few times a second and cleared at the end.
// Only when standard error is a terminal: a log or a pipe never gets it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class Progress {
public:
    // line makes the text to show; it is called on the progress thread.
    explicit Progress(std::function<std::string()> line,
                      std::chrono::milliseconds delay = std::chrono::seconds(2));
    // stop().
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Whether the line will be shown at all: standard error is a terminal.
    static bool wanted();

    void start();
    // Clears the line, if it was shown, and ends the thread.
    void stop();

private:
    void run();

    const std::function<std::string()> line;
    const std::chrono::milliseconds delay;
    std::mutex lock;
    std::condition_variable woken;
    bool stopping = false;
    std::thread thread;
};

}  // namespace sim
