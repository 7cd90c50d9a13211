#include "run/StderrCapture.h"

#include <fcntl.h>
#include <unistd.h>

namespace sim {

StderrCapture::StderrCapture() : held(std::tmpfile()) {
    std::fflush(stderr);
    saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (held == nullptr || saved < 0 || dup2(fileno(held), STDERR_FILENO) < 0) {
        // Nothing is held; the lines go where they would have gone.
        if (saved >= 0) {
            close(saved);
            saved = -1;
        }
    }
}

StderrCapture::~StderrCapture() {
    const std::string left = release();
    std::fputs(left.c_str(), stderr);
    if (held != nullptr) {
        std::fclose(held);
    }
}

std::string StderrCapture::release() {
    if (saved < 0) {
        return std::string();
    }
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    saved = -1;
    std::string text;
    std::rewind(held);
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, held)) > 0) {
        text.append(buffer, count);
    }
    return text;
}

}  // namespace sim
