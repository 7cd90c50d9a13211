#include "ShellCommand.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace e2e {
namespace {

// Far beyond a replay of the sample drive under the sanitizers.
constexpr int limitSeconds = 120;

std::string expanded(std::string command, const fs::path& folder) {
    const std::string sim = "timeout -s KILL " + std::to_string(limitSeconds) +
                            " env XDG_STATE_HOME=" + (folder / "state").string() + " " + simPath;
    for (std::size_t at = command.find("{sim}"); at != std::string::npos;
         at = command.find("{sim}", at + sim.size())) {
        command.replace(at, 5, sim);
    }
    return command;
}

}  // namespace

Finished runShell(const std::string& command, const fs::path& folder) {
    // The paths go into the command unquoted.
    EXPECT_EQ((folder.string() + simPath).find_first_of(" '\"$\\"), std::string::npos);
    const fs::path out = folder / ".shell-out";
    const fs::path err = folder / ".shell-err";
    const std::string line = "cd " + folder.string() + " && { " + expanded(command, folder) +
                             "\n} <" + "/dev/null >" + out.string() + " 2>" + err.string();
    const int status = std::system(line.c_str());
    Finished finished;
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    finished.out = readFile(out);
    finished.err = readFile(err);
    fs::remove(out);
    fs::remove(err);
    return finished;
}

std::string mountNamespace() {
    TemporaryFolder folder;
    for (const std::string unshare : {"unshare -m", "unshare -rm"}) {
        if (unshare == "unshare -m" && geteuid() != 0) {
            continue;
        }
        const std::string probe = unshare + " sh -c 'mount -t tmpfs -o size=16k tmpfs " +
                                  folder.path().string() + "' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) {
            return unshare;
        }
    }
    return std::string();
}

}  // namespace e2e
