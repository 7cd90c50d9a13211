// Where the records go: JSON Lines or the readable table, on one stream. Calls come
// one at a time (the recorder serialises them); each record is flushed as written,
// so that a reader of a live run sees it at once.
#pragma once

#include "sinks/Records.h"
#include "sinks/TerminalLine.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

namespace sim {

class Output {
public:
    virtual ~Output() = default;
    virtual void properties(const Properties& properties) = 0;
    virtual void state(SensorState state) = 0;
    virtual void data(const DataFields& fields) = 0;    // a data-updated event
    virtual void fields(const DataFields& fields) = 0;  // a --poll read
    virtual void summary(const Summary& summary) = 0;

    // The error (errno) of the first record that could not be written whole, 0 while
    // each one was. Nothing more is written after it.
    int writeError() const { return error.load(); }

protected:
    void put(std::FILE* stream, const std::string& text) {
        if (error.load() != 0) {
            return;
        }
        const auto line = TerminalLine::cleared();
        errno = 0;
        if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() ||
            std::fflush(stream) != 0) {
            error.store(errno != 0 ? errno : EIO);
        }
    }

private:
    std::atomic<int> error{0};
};

std::unique_ptr<Output> makeJsonOutput(std::FILE* stream);
std::unique_ptr<Output> makeTableOutput(std::FILE* stream);

}  // namespace sim
