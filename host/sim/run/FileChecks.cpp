#include "run/FileChecks.h"

#include "run/Failure.h"
#include "run/Text.h"
#include "sinks/ReplacedFile.h"

#include <platform/Com.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace sim {
namespace {

// The framework's answers for its store, as Win32 errors.
constexpr DWORD errorPathNotFound = 3;
constexpr DWORD errorAccessDenied = 5;
constexpr DWORD errorWriteFault = 29;
constexpr DWORD errorReadFault = 30;
constexpr DWORD errorDiskFull = 112;
constexpr DWORD errorFilenameTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE
constexpr DWORD errorBadFileType = 222;

// One file of the run as it is now: there (its device and inode), or not yet (the
// path it will be made at).
struct RunFile {
    std::string role;  // as a message names it: "the capture drive.nmea"
    bool there = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool characterDevice = false;
    std::string madeAt;

    bool operator==(const RunFile& other) const {
        if (there || other.there) {
            return there && other.there && device == other.device && inode == other.inode;
        }
        return !madeAt.empty() && madeAt == other.madeAt;
    }
};

RunFile found(std::string role, const struct stat& status) {
    RunFile file;
    file.role = std::move(role);
    file.there = true;
    file.device = status.st_dev;
    file.inode = status.st_ino;
    file.characterDevice = S_ISCHR(status.st_mode);
    return file;
}

RunFile named(const std::string& role, const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
        return found(role + " " + path, status);
    }
    RunFile file;
    file.role = role + " " + path;
    // Through a link that names no file yet: where the file will be made.
    std::error_code failed;
    const std::filesystem::path where =
        std::filesystem::weakly_canonical(std::filesystem::absolute(followedLinks(path)), failed);
    file.madeAt = failed ? path : where.string();
    return file;
}

std::optional<RunFile> descriptor(const std::string& role, int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return std::nullopt;
    }
    return found(role, status);
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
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

}  // namespace

void checkStoreFile(const std::string& storeFile) {
    struct stat status {};
    if (stat(storeFile.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        throw Failure("the property store " + storeFile + " is " + kindOf(status.st_mode) +
                      ", not a regular file");
    }
}

std::string storeFailure(const std::string& storeFile, HRESULT answer) {
    switch (answer) {
    case HRESULT_FROM_WIN32(errorPathNotFound):
        return "its folder cannot be made";
    case HRESULT_FROM_WIN32(errorAccessDenied): {
        // The framework answers alike for a file it cannot open and one it cannot
        // replace.
        const int fd = open(storeFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT) {
            return std::string("cannot open it: ") + std::strerror(errno);
        }
        if (fd >= 0) {
            close(fd);
        }
        const std::string folder = std::filesystem::path(storeFile).parent_path().string();
        if (access(folder.empty() ? "." : folder.c_str(), W_OK) != 0) {
            return std::string("cannot write it: ") + std::strerror(errno);
        }
        return "cannot write it: access denied";
    }
    case HRESULT_FROM_WIN32(errorDiskFull):
        return "cannot write it: the disk is full";
    case HRESULT_FROM_WIN32(errorWriteFault):
        return "cannot write it";
    case HRESULT_FROM_WIN32(errorReadFault):
        return "cannot read it";
    case HRESULT_FROM_WIN32(errorFilenameTooLong):
        return "its name is too long";
    case HRESULT_FROM_WIN32(errorBadFileType):
        return "it is not a regular file";
    case HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION):
        return "its name is not UTF-8";
    case DISP_E_TYPEMISMATCH:
    case CO_E_CLASSSTRING:
        // The driver leaves a damaged identifier to be mended, never replaces it.
        return "the identifier it holds is unreadable (its TorvenLocation value is no "
               "GUID); mend that line or remove it for a new identifier";
    case E_OUTOFMEMORY:
        return "out of memory";
    default:
        return "it answers " + hresultText(answer);
    }
}

std::optional<std::string> sameFileClash(const Options& options, const std::string& storeFile) {
    std::vector<RunFile> inputs;
    std::optional<RunFile> sourceDevice;
    if (options.capture == "-") {
        if (auto input = descriptor("standard input (the capture)", STDIN_FILENO)) {
            inputs.push_back(*input);
        }
    } else if (!options.capture.empty()) {
        inputs.push_back(named("the capture", options.capture));
    }
    if (options.source.rfind("serial:", 0) == 0) {
        const std::string port = options.source.substr(7, options.source.rfind('@') - 7);
        sourceDevice = named("the source device", port);
        inputs.push_back(*sourceDevice);
    }
    inputs.push_back(named("the driver module", options.module));
    const RunFile store = named("the property store", storeFile);
    inputs.push_back(store);
    // Made and removed by the run: an output there would be lost with it.
    inputs.push_back(named("the property store's lock file", storeFile + ".lock"));

    std::vector<RunFile> outputs;
    if (!options.gpx.empty()) {
        outputs.push_back(named("the GPX file", options.gpx));
    }
    if (!options.svg.empty()) {
        outputs.push_back(named("the SVG file", options.svg));
    }
    if (auto standardOutput = descriptor("standard output", STDOUT_FILENO)) {
        outputs.push_back(*standardOutput);
    }
    outputs.push_back(store);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const RunFile& output = outputs[i];
        // The outputs after this one are inputs to it too: two writers of one file.
        std::vector<RunFile> others = inputs;
        others.insert(others.end(), outputs.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      outputs.end());
        for (const RunFile& input : others) {
            const bool harmless =
                output.characterDevice && !(sourceDevice && input.role == sourceDevice->role);
            if (input.role != output.role && !harmless && output == input) {
                return output.role + " is the same file as " + input.role +
                       "; nothing is written over it";
            }
        }
    }
    return std::nullopt;
}

}  // namespace sim
