#include "SimProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

// Far beyond a replay of the sample drive under the sanitizers.
constexpr std::chrono::seconds runLimit{120};

// Writes the input and closes the pipe; a run that stops reading makes it fail with
// EPIPE, which must not end the test program.
void feed(int fd, const std::string& text) {
    signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = write(fd, text.data() + written, text.size() - written);
        if (put <= 0) {
            break;
        }
        written += static_cast<std::size_t>(put);
    }
    close(fd);
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "torven-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "no temporary folder";
    }
    folder = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

SimProcess::SimProcess(const std::vector<std::string>& arguments, const std::string& input,
                       const fs::path& stateHome) {
    start(simPath, arguments, input, stateHome);
}

SimProcess::SimProcess(const std::vector<std::string>& arguments, ClosedDescriptors closed) {
    start(simPath, arguments, "", {}, closed);
}

SimProcess::SimProcess(const OtherProgram& program, const std::vector<std::string>& arguments) {
    start(program.path, arguments, "", {});
}

void SimProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& input, const fs::path& stateHome,
                       ClosedDescriptors closed) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
        pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipes";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const struct {
        bool closed;
        int from;
        int to;
    } standard[] = {{closed.input, inPipe[0], STDIN_FILENO},
                    {closed.output, outPipe[1], STDOUT_FILENO},
                    {closed.error, errPipe[1], STDERR_FILENO}};
    for (const auto& descriptor : standard) {
        if (descriptor.closed) {
            posix_spawn_file_actions_addclose(&actions, descriptor.to);
        } else {
            posix_spawn_file_actions_adddup2(&actions, descriptor.from, descriptor.to);
        }
    }

    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::string(*variable).rfind("XDG_STATE_HOME=", 0) != 0) {
            variables.emplace_back(*variable);
        }
    }
    variables.push_back("XDG_STATE_HOME=" +
                        (stateHome.empty() ? state.path() : stateHome).string());
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    const int spawned =
        posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    outFd = outPipe[0];
    errFd = errPipe[0];
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        child = -1;
        close(inPipe[1]);
        return;
    }
    // From a thread of its own, so that a large input cannot block against an
    // unread output.
    inputWriter = std::thread(feed, inPipe[1], input);
}

SimProcess::~SimProcess() {
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    if (inputWriter.joinable()) {
        inputWriter.join();
    }
    for (int fd : {outFd, errFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Reads what either output has; false once both have ended or time ran out.
bool SimProcess::pump(std::chrono::milliseconds within) {
    pollfd watched[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    const int ready = poll(watched, 2, static_cast<int>(within.count()));
    if (ready <= 0) {
        return false;
    }
    bool open = false;
    for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? outFd : errFd;
        if (fd < 0) {
            continue;
        }
        if (watched[i].revents != 0) {
            char buffer[65536];
            const ssize_t count = read(fd, buffer, sizeof buffer);
            if (count > 0) {
                (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(count));
            } else {
                close(fd);
                fd = -1;
                continue;
            }
        }
        open = true;
    }
    return open;
}

bool SimProcess::readLine(std::string& line, std::chrono::milliseconds within) {
    return nextLine(outFd, out, lineStart, line, within);
}

bool SimProcess::readErrorLine(std::string& line, std::chrono::milliseconds within) {
    return nextLine(errFd, err, errorLineStart, line, within);
}

bool SimProcess::nextLine(const int& fd, const std::string& from, std::size_t& start,
                          std::string& line, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        const std::size_t end = from.find('\n', start);
        if (end != std::string::npos) {
            line = from.substr(start, end - start);
            start = end + 1;
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (fd < 0 || left.count() <= 0) {
            return false;
        }
        pump(left);
    }
}

void SimProcess::interrupt() {
    if (child > 0) {
        kill(child, SIGINT);
    }
}

Finished SimProcess::finish() { return finish(runLimit); }

Finished SimProcess::finish(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((outFd >= 0 || errFd >= 0) && std::chrono::steady_clock::now() < deadline) {
        pump(std::chrono::milliseconds(200));
    }
    Finished finished;
    if (child > 0) {
        if (outFd >= 0 || errFd >= 0) {
            ADD_FAILURE() << "torven-sim did not end within " << limit.count() << " s";
            kill(child, SIGKILL);
        }
        int status = 0;
        waitpid(child, &status, 0);
        child = -1;
        if (inputWriter.joinable()) {
            inputWriter.join();
        }
        finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    finished.out = out;
    finished.err = err;
    return finished;
}

std::string findProgram(const std::string& name) {
    const char* const path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return std::string();
}

Finished runSim(const std::vector<std::string>& arguments, const std::string& input,
                const fs::path& stateHome) {
    SimProcess process(arguments, input, stateHome);
    return process.finish();
}

std::vector<nlohmann::json> records(const std::string& out) {
    std::vector<nlohmann::json> parsed;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        try {
            parsed.push_back(nlohmann::json::parse(line));
        } catch (const nlohmann::json::exception& failure) {
            ADD_FAILURE() << "not JSON: " << line << " (" << failure.what() << ")";
        }
    }
    return parsed;
}

std::vector<nlohmann::json> recordsOf(const std::vector<nlohmann::json>& all,
                                      const std::string& recordClass) {
    std::vector<nlohmann::json> chosen;
    for (const nlohmann::json& record : all) {
        if (record.value("class", "") == recordClass) {
            chosen.push_back(record);
        }
    }
    return chosen;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace e2e
