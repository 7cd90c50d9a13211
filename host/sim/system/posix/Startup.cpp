// What must hold before any other code of the process runs, the libraries' own
// initialisers included: it is called from the program's pre-initialisation array,
// which the dynamic loader runs first.
//
// - Descriptors 0, 1 and 2 are never left closed. A closed one would be the next
//   descriptor the host opens (the signal descriptor, a capture, a socket), and
//   "standard input" or "standard error" would then read or write that. Each closed
//   one gets /dev/null opened the other way round, so that reading a closed standard
//   input or writing a closed standard output still fails as it would have, with
//   EBADF, and the host says so.
// - The stop signals are blocked, so that a Ctrl-C, SIGTERM or SIGHUP that comes while the
//   program is still starting stays pending until Shutdown reads it, instead of
//   ending the process by its default action. Every thread started later inherits
//   the mask.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace sim {
namespace {

void keepStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor: this one, as the lower ones are open by now.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (opened > fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

void blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void beforeEverything(int, char**, char**) {
    blockStopSignals();
    keepStandardDescriptors();
}

}  // namespace

// Only an executable's pre-initialisation array is run; this file is part of one.
__attribute__((section(".preinit_array"), used)) void (*const startupEntry)(int, char**,
                                                                            char**) =
    beforeEverything;

}  // namespace sim
