// Windows: the capture-file source alone (a file or a named pipe, read as a file).
// Serial ports and TCP streams are the Linux build's.
#include "Sources.h"

#include <platform/Kernel.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

namespace torven::positionlib {

// A file opens at once: there is no connection to give up, so cancel is not looked at.
UniqueFd openSource(const SourceSetting& source, std::string& error, int /*cancel*/) {
    if (source.kind != SourceKind::File) {
        error = "this build reads capture files only; serial and TCP sources are the "
                "Linux build's";
        return UniqueFd();
    }
    const int fd = ::_open(source.path.c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        error = "cannot open " + source.path + ": " + std::strerror(errno);
        return UniqueFd();
    }
    return UniqueFd(fd);
}

ReadResult readSome(int fd, char* buffer, size_t capacity, const StopSignal& stop) {
    if (stop.raised()) {
        return {ReadResult::Outcome::Stopped, 0, {}};
    }
    // The system's read, so that a pipe whose writer has gone is told from a failure.
    const HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    const DWORD want = capacity > 65536 ? 65536u : static_cast<DWORD>(capacity);
    DWORD got = 0;
    if (ReadFile(file, buffer, want, &got, nullptr)) {
        return got > 0 ? ReadResult{ReadResult::Outcome::Data, got, {}}
                       : ReadResult{ReadResult::Outcome::End, 0, {}};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
        error == ERROR_HANDLE_EOF) {
        return {ReadResult::Outcome::End, 0, {}};
    }
    return {ReadResult::Outcome::Failed, 0, "read failed: error " + std::to_string(error)};
}

}  // namespace torven::positionlib
