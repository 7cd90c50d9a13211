#include "sinks/ReplacedFile.h"

#include "run/Failure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

namespace sim {
namespace {

std::string partialName(const std::string& target) {
    // A name of its own, so that two runs naming one output never share a partial.
    std::random_device entropy;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(entropy()));
    return target + suffix;
}

#ifndef _WIN32
const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// What was written reaches the disk before its name does, and the name before the run
// says it is done.
void syncFolderOf(const std::string& target) {
    const std::string folder = std::filesystem::path(target).parent_path().string();
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}
#endif

}  // namespace

std::string followedLinks(const std::string& path) {
#ifdef _WIN32
    return path;
#else
    namespace fs = std::filesystem;
    fs::path at = path;
    // As many links as the system follows in one name.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code failed;
        if (!fs::is_symlink(fs::symlink_status(at, failed))) {
            return at.string();
        }
        const fs::path named = fs::read_symlink(at, failed);
        if (failed) {
            return path;
        }
        at = named.is_absolute() ? named : at.parent_path() / named;
    }
    return path;
#endif
}

ReplacedFile::ReplacedFile(std::string what, std::string named, bool streams)
    : role(std::move(what)), path(std::move(named)), target(followedLinks(path)) {
#ifdef _WIN32
    static_cast<void>(streams);
    std::error_code failed;
    if (std::filesystem::is_directory(target, failed)) {
        throw Failure("cannot write " + role + " " + path + ": it is a folder");
    }
    partial = partialName(target);
    file = std::fopen(partial.c_str(), "wb");
    if (file == nullptr) {
        fail(errno);
    }
#else
    struct stat status {};
    const bool there = stat(target.c_str(), &status) == 0;
    if (there && S_ISDIR(status.st_mode)) {
        throw Failure("cannot write " + role + " " + path + ": it is a folder");
    }
    if (there && !S_ISREG(status.st_mode)) {
        if (!streams || !(S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode))) {
            throw Failure("the " + role + " " + path + " is " + kindOf(status.st_mode) +
                          ", not a regular file");
        }
        // Without waiting: a FIFO nobody reads would hold the run in open() for ever.
        const int fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENXIO) {
            throw Failure("cannot write " + role + " " + path + ": no process reads the FIFO");
        }
        if (fd < 0) {
            fail(errno);
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        replacing = false;
        file = fdopen(fd, "w");
        if (file == nullptr) {
            const int error = errno;
            close(fd);
            fail(error);
        }
        return;
    }
    const std::string folder = std::filesystem::path(target).parent_path().string();
    int fd = open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    unnamed = fd >= 0;
    // A file system without unnamed files answers one of these.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        partial = partialName(target);
        fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            partial.clear();
        }
    }
    if (fd < 0) {
        fail(errno);
    }
    // The mode the file had; a new one has what the umask leaves.
    if (there) {
        fchmod(fd, status.st_mode & 07777);
    }
    file = fdopen(fd, "w");
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        discard();
        fail(error);
    }
#endif
}

ReplacedFile::~ReplacedFile() { discard(); }

void ReplacedFile::fail(int error) const {
    throw Failure("cannot write " + role + " " + path + ": " + std::strerror(error != 0 ? error : EIO));
}

void ReplacedFile::discard() noexcept {
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
    if (!partial.empty()) {
        std::remove(partial.c_str());
        partial.clear();
    }
}

void ReplacedFile::commit() {
    if (file == nullptr) {
        return;
    }
    errno = 0;
    bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
    int error = errno;
#ifdef _WIN32
    written = written && _commit(_fileno(file)) == 0;
#else
    if (written && replacing && fsync(fileno(file)) != 0) {
        written = false;
        error = errno;
    }
    // The unnamed file gets a name beside the target, then the target's.
    if (written && unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(fileno(file));
        for (int attempt = 0; attempt < 10 && partial.empty(); ++attempt) {
            const std::string name = partialName(target);
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                partial = name;
            } else if (errno != EEXIST) {
                written = false;
                error = errno;
                break;
            }
        }
    }
#endif
    const bool closed = std::fclose(file) == 0;
    if (written && !closed) {
        error = errno;
    }
    file = nullptr;
    if (!written || !closed) {
        discard();
        fail(error);
    }
    if (!replacing) {
        return;
    }
    std::error_code renamed;
    std::filesystem::rename(partial, target, renamed);
    if (renamed) {
        discard();
        throw Failure("cannot write " + role + " " + path + ": " + renamed.message());
    }
    partial.clear();
#ifndef _WIN32
    syncFolderOf(target);
#endif
}

}  // namespace sim
