#include "Sources.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace torven::positionlib {
namespace {

// An address that does not answer must not hold the start for long.
constexpr int connectTimeoutMs = 3000;

std::string failure(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

bool makeBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

UniqueFd openCapture(const SourceSetting& source, std::string& error) {
    // Non-blocking, so that a FIFO without a writer cannot hold the start.
    UniqueFd fd(::open(source.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        error = failure("cannot open capture " + source.path, errno);
        return {};
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || S_ISDIR(status.st_mode)) {
        error = "cannot read capture " + source.path + ": not a file";
        return {};
    }
    return fd;
}

std::optional<speed_t> termiosSpeed(unsigned baud) {
    static constexpr struct {
        unsigned baud;
        speed_t speed;
    } speeds[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto& entry : speeds) {
        if (entry.baud == baud) {
            return entry.speed;
        }
    }
    return std::nullopt;
}

UniqueFd openSerial(const SourceSetting& source, std::string& error) {
    const std::optional<speed_t> speed = termiosSpeed(source.baud);
    if (!speed) {
        error = "unsupported baud rate " + std::to_string(source.baud);
        return {};
    }
    // Non-blocking so that a port waiting for carrier cannot hold the start; the
    // reads block (in poll) once the line is set up.
    UniqueFd fd(::open(source.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        error = failure("cannot open serial port " + source.path, errno);
        return {};
    }
    termios line{};
    if (::tcgetattr(fd.get(), &line) != 0) {
        error = failure("not a serial port: " + source.path, errno);
        return {};
    }
    ::cfmakeraw(&line);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    line.c_cflag |= CS8 | CLOCAL | CREAD;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    if (::cfsetispeed(&line, *speed) != 0 || ::cfsetospeed(&line, *speed) != 0 ||
        ::tcsetattr(fd.get(), TCSANOW, &line) != 0) {
        error = failure("cannot set up serial port " + source.path, errno);
        return {};
    }
    if (!makeBlocking(fd.get())) {
        error = failure("cannot set up serial port " + source.path, errno);
        return {};
    }
    return fd;
}

// 0 when connected, else the errno of the failure: ECANCELED once cancel is
// readable.
int connectWithin(int fd, const addrinfo& address, int timeoutMs, int cancel) {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS) {
        return errno;
    }
    // A negative descriptor is ignored by poll.
    pollfd watched[2] = {{fd, POLLOUT, 0}, {cancel, POLLIN, 0}};
    int ready;
    do {
        ready = ::poll(watched, 2, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        return ETIMEDOUT;
    }
    if (ready < 0) {
        return errno;
    }
    if (watched[1].revents != 0) {
        return ECANCELED;
    }
    int result = 0;
    socklen_t length = sizeof result;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) {
        return errno;
    }
    return result;
}

// A peer that vanished without a word (a modem powered off, a link dropped) is
// noticed within about a minute and a half, and the connection is made again.
void keepAlive(int fd) {
    const int on = 1;
    const int idle = 60;      // seconds of silence before the first probe
    const int interval = 10;  // seconds between probes
    const int probes = 3;     // unanswered before the connection is given up
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

UniqueFd openTcp(const SourceSetting& source, std::string& error, int cancel) {
    const std::string name = sourceName(source);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(source.host.c_str(), source.port.c_str(), &hints, &found);
    if (lookup != 0) {
        error = "cannot resolve " + name + ": " + ::gai_strerror(lookup);
        return {};
    }
    int lastError = ECONNREFUSED;
    UniqueFd connected;
    for (const addrinfo* address = found; address && !connected; address = address->ai_next) {
        UniqueFd fd(::socket(address->ai_family,
                             address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                             address->ai_protocol));
        if (!fd) {
            lastError = errno;
            continue;
        }
        lastError = connectWithin(fd.get(), *address, connectTimeoutMs, cancel);
        if (lastError == 0) {
            connected = std::move(fd);
        }
        if (lastError == ECANCELED) {
            break;
        }
    }
    ::freeaddrinfo(found);
    if (lastError == ECANCELED) {
        error = "connecting to " + name + " given up: interrupted";
        return {};
    }
    if (!connected) {
        error = failure("cannot connect to " + name, lastError);
        return {};
    }
    if (!makeBlocking(connected.get())) {
        error = failure("cannot set up the connection to " + name, errno);
        return {};
    }
    keepAlive(connected.get());
    return connected;
}

}  // namespace

UniqueFd openSource(const SourceSetting& source, std::string& error, int cancel) {
    switch (source.kind) {
    case SourceKind::File:
        return openCapture(source, error);
    case SourceKind::Serial:
        return openSerial(source, error);
    case SourceKind::Tcp:
        return openTcp(source, error, cancel);
    }
    error = "unknown source";
    return {};
}

ReadResult readSome(int fd, char* buffer, size_t capacity, const StopSignal& stop) {
    for (;;) {
        switch (stop.waitReadable(fd)) {
        case StopSignal::Wake::Stopped:
            return {ReadResult::Outcome::Stopped, 0, {}};
        case StopSignal::Wake::Failed:
            return {ReadResult::Outcome::Failed, 0, failure("cannot wait for input", errno)};
        case StopSignal::Wake::Ready:
        case StopSignal::Wake::TimedOut:
            break;
        }
        const ssize_t count = ::read(fd, buffer, capacity);
        if (count > 0) {
            return {ReadResult::Outcome::Data, static_cast<size_t>(count), {}};
        }
        if (count == 0) {
            return {ReadResult::Outcome::End, 0, {}};
        }
        // A terminal whose other side has gone reports EIO: its end, not a fault.
        if (errno == EIO && ::isatty(fd)) {
            return {ReadResult::Outcome::End, 0, {}};
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return {ReadResult::Outcome::Failed, 0, std::strerror(errno)};
        }
    }
}

}  // namespace torven::positionlib
