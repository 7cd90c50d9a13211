// Windows: the capture read through a file handle, and the library given a named
// pipe of this process. Reads and writes block; a stop cancels them
// (CancelSynchronousIo), so the feed waits for its input without a limit and a
// stream's pauses are not seen: its last delivery waits for the next bytes or the
// end.
#include "capture/FeedEnds.h"

#include "run/Failure.h"
#include "run/Text.h"

#include <windows.h>

#include <pthread.h>

#include <atomic>

namespace sim {
namespace {

std::string systemMessage(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string message = length > 0 ? utf8(text) : "error " + std::to_string(error);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

}  // namespace

struct FeedEnds::Handles {
    HANDLE input = INVALID_HANDLE_VALUE;
    bool ownsInput = false;
    std::wstring pipeName;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    std::optional<std::uint64_t> fileSize;
    std::atomic<bool> stopping{false};

    ~Handles() {
        if (pipe != INVALID_HANDLE_VALUE) {
            CloseHandle(pipe);
        }
        if (ownsInput && input != INVALID_HANDLE_VALUE) {
            CloseHandle(input);
        }
    }
};

FeedEnds::FeedEnds(const std::string& capture, const std::string& name)
    : handles(std::make_unique<Handles>()) {
    Handles& h = *handles;
    if (capture == "-") {
        h.input = GetStdHandle(STD_INPUT_HANDLE);
        if (h.input == nullptr || h.input == INVALID_HANDLE_VALUE) {
            throw Failure("cannot read capture " + name + ": " +
                          systemMessage(ERROR_INVALID_HANDLE));
        }
    } else {
        const std::wstring path = widened(capture);
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            throw Failure("cannot read capture " + name + ": it is a folder");
        }
        h.input = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h.input == INVALID_HANDLE_VALUE) {
            throw Failure("cannot read capture " + name + ": " + systemMessage(GetLastError()));
        }
        h.ownsInput = true;
    }
    LARGE_INTEGER size{};
    if (GetFileType(h.input) == FILE_TYPE_DISK && GetFileSizeEx(h.input, &size)) {
        h.fileSize = static_cast<std::uint64_t>(size.QuadPart);
    }
    h.pipeName = L"\\\\.\\pipe\\torven-sim-" + std::to_wstring(GetCurrentProcessId());
    h.pipe = CreateNamedPipeW(h.pipeName.c_str(), PIPE_ACCESS_OUTBOUND,
                              PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
                              65536, 0, nullptr);
    if (h.pipe == INVALID_HANDLE_VALUE) {
        throw Failure("cannot make the feed's pipe: " + systemMessage(GetLastError()));
    }
}

FeedEnds::~FeedEnds() = default;

std::optional<std::uint64_t> FeedEnds::fileSize() const { return handles->fileSize; }

ReadAt FeedEnds::readAt() {
    const HANDLE input = handles->input;
    return [input](char* buffer, std::size_t size, std::uint64_t offset) -> std::ptrdiff_t {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD count = 0;
        const BOOL read = ReadFile(input, buffer, static_cast<DWORD>(size), &count, &at);
        // A synchronous handle's read at an offset moves its position: back to the
        // start, where the feed reads from.
        LARGE_INTEGER start{};
        SetFilePointerEx(input, start, nullptr, FILE_BEGIN);
        if (!read) {
            return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
        }
        return static_cast<std::ptrdiff_t>(count);
    };
}

std::string FeedEnds::sourcePath() const { return utf8(handles->pipeName); }

void FeedEnds::closeReadSide() {}  // the library's end is its own

bool FeedEnds::begin() {
    if (!ConnectNamedPipe(handles->pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        return false;
    }
    return !handles->stopping.load();
}

FeedEnds::Wake FeedEnds::waitForInput(int /*timeoutMs*/) {
    return handles->stopping.load() ? Wake::Stopped : Wake::Ready;
}

FeedEnds::Read FeedEnds::read(char* buffer, std::size_t size) {
    Read made;
    DWORD count = 0;
    if (ReadFile(handles->input, buffer, static_cast<DWORD>(size), &count, nullptr)) {
        made.count = static_cast<std::ptrdiff_t>(count);
        return made;
    }
    const DWORD error = GetLastError();
    if (handles->stopping.load() || error == ERROR_OPERATION_ABORTED) {
        made.again = true;  // the wait before the next read says Stopped
    } else if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
        made.count = 0;  // a pipe's writer has closed it: the end
    } else {
        made.count = -1;
        made.failure = systemMessage(error);
    }
    return made;
}

bool FeedEnds::write(std::string_view bytes) {
    DWORD written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += written) {
        if (handles->stopping.load() ||
            !WriteFile(handles->pipe, bytes.data() + at, static_cast<DWORD>(bytes.size() - at),
                       &written, nullptr)) {
            return false;
        }
    }
    return !handles->stopping.load();
}

void FeedEnds::endInput() {
    FlushFileBuffers(handles->pipe);
    DisconnectNamedPipe(handles->pipe);  // the library's end of input
}

void FeedEnds::stop(std::thread& feedThread) {
    handles->stopping.store(true);
    if (!feedThread.joinable()) {
        return;
    }
    // A library that never opened the pipe leaves the wait for it to this.
    const HANDLE unblock = CreateFileW(handles->pipeName.c_str(), GENERIC_READ, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    // A read or write that began after the flag was looked at is cancelled on a later
    // round.
    const HANDLE thread = pthread_gethandle(feedThread.native_handle());
    while (WaitForSingleObject(thread, 10) == WAIT_TIMEOUT) {
        CancelSynchronousIo(thread);
    }
    feedThread.join();
    if (unblock != INVALID_HANDLE_VALUE) {
        CloseHandle(unblock);
    }
}

}  // namespace sim
