// Holds what is written to standard error for a while, so that the position
// library's own line about a source it cannot open becomes part of one clear line.
#pragma once

#include <cstdio>
#include <string>

namespace sim {

class StderrCapture {
public:
    // Everything written to descriptor 2 from now on goes to a temporary file.
    StderrCapture();
    // Puts standard error back and writes out what release() did not take.
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Puts standard error back; returns what was written meanwhile.
    std::string release();

private:
    std::FILE* held = nullptr;
    int saved = -1;
};

}  // namespace sim
