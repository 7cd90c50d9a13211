#include "system/Terminal.h"

#include <windows.h>

#include <io.h>

namespace sim {

bool standardErrorIsTerminal() { return _isatty(2) != 0; }

std::size_t terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        return 0;
    }
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

}  // namespace sim
