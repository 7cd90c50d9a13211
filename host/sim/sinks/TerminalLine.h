// The progress line (Progress.h) at the foot of a terminal, and everything else the
// run writes while it is shown: each other write first takes the line away, so that
// it starts at the left and keeps no part of the line; the line comes back at its
// next redraw. The lock is taken last, by whoever takes it, and nothing is waited for
// while it is held.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace sim {

class TerminalLine {
public:
    // Held for the length of a write to standard output or standard error.
    static std::unique_lock<std::mutex> cleared() {
        std::unique_lock<std::mutex> held(state().lock);
        if (state().shown) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            state().shown = false;
        }
        return held;
    }

    // The line, fitted to the terminal's width already, in place of the last one.
    static void draw(const std::string& text) {
        const std::lock_guard<std::mutex> held(state().lock);
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        std::fflush(stderr);
        state().shown = true;
    }

private:
    struct State {
        std::mutex lock;
        bool shown = false;
    };
    static State& state() {
        static State made;
        return made;
    }
};

// A line on standard error, written clear of the progress line.
#if defined(__GNUC__) && !defined(_WIN32)
__attribute__((format(printf, 1, 2)))
#endif
inline void warn(const char* format, ...) {
    const auto held = TerminalLine::cleared();
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}

}  // namespace sim
