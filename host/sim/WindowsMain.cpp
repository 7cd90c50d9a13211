// torven-sim for Windows: see Options.cpp for the command line, and OptionTable.cpp
// for what this build lacks. Replays a capture or standard input.
#include "run/Program.h"
#include "run/Text.h"

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <string>
#include <vector>

namespace {

// The command line as UTF-8, whatever the system's code page: the options hold
// UTF-8 text and widen it again where the system takes wide strings.
std::vector<std::string> utf8Arguments() {
    int count = 0;
    LPWSTR* const wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr) {
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(sim::utf8(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

}  // namespace

int main() {
    // The records byte for byte as the Linux build writes them: a text-mode stream
    // would end every line with a carriage return.
    _setmode(_fileno(stdout), _O_BINARY);
    std::vector<std::string> arguments = utf8Arguments();
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return sim::runProgram(static_cast<int>(arguments.size()), argv.data());
}
