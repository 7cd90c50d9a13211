// The records on one stream: JSON Lines or the readable table. Each record is
// flushed as written, so that a reader of a live run sees it at once.
#pragma once

#include "sinks/Records.h"
#include "sinks/Sink.h"
#include "sinks/TerminalLine.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

namespace sim {

class Output : public Sink {
public:
    // Nothing more is written after the first record that could not be.
    int writeError() const override { return error.load(); }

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
