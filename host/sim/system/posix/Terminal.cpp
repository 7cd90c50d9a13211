#include "system/Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace sim {

bool standardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::size_t terminalColumns() {
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

}  // namespace sim
