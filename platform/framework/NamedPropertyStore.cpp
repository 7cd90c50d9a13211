// The device's named property store, kept in a file so that it survives the host.
//
// One file per device under the host's property-store folder, named
// "device-<instance identifier>.store" (with "#<service name>" before ".store" when a
// service name is given). In the name every byte of the identifier's UTF-8 form other
// than a letter, a digit, "-" and "_" is written "%XX", so no identifier can name a
// path outside the folder. A name that would be longer than 240 bytes keeps only the
// first bytes of that part, followed by "~" and 32 hex digits of the SHA-256 of all
// of it: every identifier has a name the file system takes, and no two share one (a
// name made the short way never holds "~", which it escapes).
//
// The file is UTF-8 text:
//
//     torven-named-property-store 1
//     string "TorvenLocation" "{8E6C2F4A-...}"
//     integer "Retries" 3
//     clsid "Class" {8E6C2F4A-...}
//     end 3
//
// Names and strings are quoted, with '"', '%' and every byte outside the printable
// ASCII range written "%XX". Each write replaces the whole file: the new text goes to
// a temporary file of a name of its own beside it ("<file>.tmp-XXXXXX"), which is
// flushed to disk and then renamed over the file, and the folder is flushed after
// it. A crash leaves either the old file or the new one, and at worst a stray
// temporary file that no read looks at. A store named through a symbolic link is
// written where the link points.
//
// A read takes whatever is unambiguous: a byte-order mark, CRLF line ends, an end
// line without its newline, a later version's header, anything after the end line
// and a value given twice alike all read as if this file had written them, and an
// empty file is an empty store. A file that cannot be read in full (no header, a line
// not understood, two different values under one name, cut short) is read as far as
// it goes, and nothing of it is lost: the file is first kept beside the store as
// "<file>.unreadable" (or "-2", "-3", ...), then the store is written anew with what
// was read, and one warning on standard error names the copy. When the copy cannot be
// made the file is left as it is, and a write answers that failure rather than
// replace it.
//
// A path that is not a regular file (a folder, a FIFO, a device) is refused with
// ERROR_BAD_FILE_TYPE before anything opens it, so that a read neither blocks nor
// touches a device, and a write never replaces one.
//
// The value types are the framework's, as its registry-backed store keeps them
// (StoredValue.h). A "clsid" line, which earlier versions wrote, still reads back as a
// VT_CLSID. Value names compare without regard to case; a value replaced keeps its
// place and its name's spelling.
//
// One lock serialises every read and write of the process. Two processes on one store
// keep apart by a lock of their own: torven-sim holds one while its driver reads, or
// makes and stores, the device's identifier.
//
// Running out of memory anywhere answers E_OUTOFMEMORY, with nothing handed out and
// the file as it was: a write makes everything it needs before it touches the file.
#include "FaultCounter.h"
#include "FrameworkObjects.h"
#include "Sha256.h"
#include "StoredValue.h"

#include <standin/PropertyStoreFile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace standin::framework {
namespace {

constexpr DWORD errorPathNotFound = 3;       // ERROR_PATH_NOT_FOUND
constexpr DWORD errorAccessDenied = 5;       // ERROR_ACCESS_DENIED
constexpr DWORD errorWriteFault = 29;        // ERROR_WRITE_FAULT
constexpr DWORD errorReadFault = 30;         // ERROR_READ_FAULT
constexpr DWORD errorDiskFull = 112;         // ERROR_DISK_FULL
constexpr DWORD errorBadFileType = 222;      // ERROR_BAD_FILE_TYPE
constexpr DWORD errorFilenameTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE
constexpr DWORD errorNoMoreItems = 259;      // ERROR_NO_MORE_ITEMS
constexpr DWORD wcErrInvalidChars = 0x80;    // WC_ERR_INVALID_CHARS
constexpr DWORD mbErrInvalidChars = 0x8;     // MB_ERR_INVALID_CHARS

constexpr char header[] = "torven-named-property-store 1";
// Bytes; file systems allow 255, and the temporary and kept-aside names add up to 14.
constexpr size_t longestFileName = 240;
constexpr size_t digestDigits = 32;          // of a long name's SHA-256
constexpr off_t largestStore = 1 << 20;      // anything bigger is not one of ours

std::mutex& storeLock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

// A COM method's work; running out of memory in it is an answer, not an exception.
template <typename Work>
HRESULT answeringOutOfMemory(Work work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Closes a descriptor however its scope is left.
class OpenFile {
public:
    explicit OpenFile(int opened) noexcept : fd(opened) {}
    ~OpenFile() {
        if (fd >= 0) {
            close(fd);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int get() const noexcept { return fd; }

private:
    const int fd;
};

HRESULT fromErrno(int error, DWORD otherwise) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return HRESULT_FROM_WIN32(errorPathNotFound);
        case EACCES:
        case EPERM:
        case EROFS:
            return HRESULT_FROM_WIN32(errorAccessDenied);
        case ENOSPC:
        case EDQUOT:
            return HRESULT_FROM_WIN32(errorDiskFull);
        case ENAMETOOLONG:
            return HRESULT_FROM_WIN32(errorFilenameTooLong);
        case ENOMEM:
            return E_OUTOFMEMORY;
        default:
            return HRESULT_FROM_WIN32(otherwise);
    }
}

bool toUtf8(const std::wstring& wide, std::string& utf8) {
    utf8.clear();
    if (wide.empty()) {
        return true;
    }
    const int length = static_cast<int>(wide.size());
    const int needed = WideCharToMultiByte(CP_UTF8, wcErrInvalidChars, wide.data(), length,
                                           nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return false;
    }
    utf8.resize(static_cast<size_t>(needed));
    return WideCharToMultiByte(CP_UTF8, wcErrInvalidChars, wide.data(), length, &utf8[0],
                               needed, nullptr, nullptr) == needed;
}

bool fromCodePage(UINT codePage, DWORD flags, const std::string& text, std::wstring& wide) {
    wide.clear();
    if (text.empty()) {
        return true;
    }
    const int length = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(codePage, flags, text.data(), length, nullptr, 0);
    if (needed <= 0) {
        return false;
    }
    wide.resize(static_cast<size_t>(needed));
    return MultiByteToWideChar(codePage, flags, text.data(), length, &wide[0], needed) == needed;
}

constexpr char hexDigits[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, unsigned char byte) {
    out += '%';
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0xF];
}

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    return -1;
}

// ---- The file's name ----

void appendNamePart(std::string& out, const std::string& utf8) {
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '_';
        if (plain) {
            out += c;
        } else {
            appendEscaped(out, byte);
        }
    }
}

// A store named by the host: the file itself, and beside it one per service.
HRESULT namedStorePath(const std::wstring& file, LPCWSTR serviceName, std::string& path) {
    std::string serviceUtf8;
    if (!toUtf8(file, path) || (serviceName != nullptr && !toUtf8(serviceName, serviceUtf8))) {
        return HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
    }
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (serviceName != nullptr) {
        path += '#';
        appendNamePart(path, serviceUtf8);
    }
    return S_OK;
}

HRESULT storePath(const std::wstring& folder, const std::wstring& instanceId,
                  LPCWSTR serviceName, std::string& path) {
    std::string folderUtf8;
    std::string idUtf8;
    std::string serviceUtf8;
    if (!toUtf8(folder, folderUtf8) || !toUtf8(instanceId, idUtf8) ||
        (serviceName != nullptr && !toUtf8(serviceName, serviceUtf8))) {
        return HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
    }
    if (folderUtf8.empty()) {
        return HRESULT_FROM_WIN32(errorPathNotFound);
    }
    std::string part;
    appendNamePart(part, idUtf8);
    if (serviceName != nullptr) {
        part += '#';
        appendNamePart(part, serviceUtf8);
    }
    static const std::string prefix = "device-";
    static const std::string suffix = ".store";
    std::string name = prefix + part + suffix;
    if (name.size() > longestFileName) {
        size_t kept = longestFileName - prefix.size() - 1 - digestDigits - suffix.size();
        // Not inside an escape: its digits are never '%'.
        if (part[kept - 1] == '%') {
            kept -= 1;
        } else if (part[kept - 2] == '%') {
            kept -= 2;
        }
        const std::array<std::uint8_t, 32> digest = internal::sha256(part);
        name = prefix + part.substr(0, kept) + '~';
        for (size_t i = 0; i < digestDigits / 2; ++i) {
            name += hexDigits[digest[i] >> 4];
            name += hexDigits[digest[i] & 0xF];
        }
        name += suffix;
    }
    for (char& c : folderUtf8) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (folderUtf8.back() != '/') {
        folderUtf8 += '/';
    }
    path = folderUtf8 + name;
    return S_OK;
}

// ---- Values and their text ----

using Kind = StoredValue::Kind;

struct Entry : StoredValue {
    std::wstring name;
};

bool sameName(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool parseHex(const std::string& token, std::vector<BYTE>& bytes) {
    if (token.size() % 2 != 0) {
        return false;
    }
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    bytes.clear();
    for (size_t i = 0; i < token.size(); i += 2) {
        const int high = digit(token[i]);
        const int low = digit(token[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes.push_back(static_cast<BYTE>(high * 16 + low));
    }
    return true;
}

void appendHex(const std::vector<BYTE>& bytes, std::string& out) {
    static const char digits[] = "0123456789abcdef";
    for (const BYTE byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
}

bool quote(const std::wstring& text, std::string& out) {
    std::string utf8;
    if (!toUtf8(text, utf8)) {
        return false;
    }
    out += '"';
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F && byte != '"' && byte != '%') {
            out += c;
        } else {
            appendEscaped(out, byte);
        }
    }
    out += '"';
    return true;
}

bool unquote(const std::string& token, std::wstring& text) {
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
        return false;
    }
    std::string utf8;
    for (size_t i = 1; i + 1 < token.size(); ++i) {
        const char c = token[i];
        if (c == '"') {
            return false;
        }
        if (c != '%') {
            utf8 += c;
            continue;
        }
        if (i + 3 >= token.size()) {
            return false;
        }
        const int high = hexValue(token[i + 1]);
        const int low = hexValue(token[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        utf8 += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // A terminator inside would cut the string short when handed out.
    return utf8.find('\0') == std::string::npos &&
           fromCodePage(CP_UTF8, mbErrInvalidChars, utf8, text);
}

bool guidText(const GUID& guid, std::string& out) {
    WCHAR wide[39];
    if (StringFromGUID2(guid, wide, 39) != 39) {
        return false;
    }
    for (int i = 0; i < 38; ++i) {
        out += static_cast<char>(wide[i]);
    }
    return true;
}

bool parseGuid(const std::string& token, GUID& guid) {
    if (token.size() != 38) {
        return false;
    }
    const std::wstring wide(token.begin(), token.end());
    return SUCCEEDED(CLSIDFromString(wide.c_str(), &guid));
}

bool parseNumber(const std::string& token, ULONG& number) {
    if (token.empty() || token.size() > 10) {
        return false;
    }
    unsigned long long value = 0;
    for (const char c : token) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFFFFFFull || (token.size() > 1 && token[0] == '0')) {
        return false;
    }
    number = static_cast<ULONG>(value);
    return true;
}

std::vector<std::string> splitOnSpaces(const std::string& line) {
    std::vector<std::string> tokens;
    size_t start = 0;
    for (;;) {
        const size_t space = line.find(' ', start);
        tokens.push_back(line.substr(start, space - start));
        if (space == std::string::npos) {
            return tokens;
        }
        start = space + 1;
    }
}

bool parseEntry(const std::string& line, Entry& entry) {
    const std::vector<std::string> tokens = splitOnSpaces(line);
    if (tokens.size() < 2 || !unquote(tokens[1], entry.name)) {
        return false;
    }
    // "strings NAME TEXT...": any number of quoted texts, none at all included.
    if (tokens[0] == "strings") {
        entry.kind = Kind::strings;
        entry.texts.resize(tokens.size() - 2);
        for (size_t i = 2; i < tokens.size(); ++i) {
            if (!unquote(tokens[i], entry.texts[i - 2])) {
                return false;
            }
        }
        return true;
    }
    if (tokens.size() != 3) {
        return false;
    }
    if (tokens[0] == "binary") {
        entry.kind = Kind::binary;
        return parseHex(tokens[2], entry.bytes);
    }
    if (tokens[0] == "string") {
        entry.kind = Kind::string;
        return unquote(tokens[2], entry.text);
    }
    if (tokens[0] == "integer") {
        entry.kind = Kind::integer;
        return parseNumber(tokens[2], entry.number);
    }
    if (tokens[0] == "clsid") {
        entry.kind = Kind::clsid;
        return parseGuid(tokens[2], entry.guid);
    }
    return false;
}

bool sameValue(const Entry& a, const Entry& b) {
    if (a.kind != b.kind) {
        return false;
    }
    switch (a.kind) {
        case Kind::string:
            return a.text == b.text;
        case Kind::integer:
            return a.number == b.number;
        case Kind::clsid:
            return std::memcmp(&a.guid, &b.guid, sizeof a.guid) == 0;
        case Kind::binary:
            return a.bytes == b.bytes;
        case Kind::strings:
            return a.texts == b.texts;
    }
    return false;
}

// "torven-named-property-store N": this version's, or a later one's.
bool isHeader(const std::string& line) {
    static const std::string name = "torven-named-property-store ";
    ULONG version = 0;
    return line.compare(0, name.size(), name) == 0 &&
           parseNumber(line.substr(name.size()), version) && version >= 1;
}

// What a read made of a file: every entry it could read without doubt, and why it
// could not read the rest, if there was any.
struct Reading {
    std::vector<Entry> entries;
    std::string problem;
};

Reading parseStore(const std::string& text) {
    Reading read;
    const auto note = [&read](const std::string& why) {
        if (read.problem.empty()) {
            read.problem = why;
        }
    };
    const size_t begin = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    if (begin == text.size()) {
        return read;  // empty: a store with nothing in it yet
    }
    std::vector<std::string> lines;
    bool lastUnended = false;
    for (size_t start = begin; start < text.size();) {
        const size_t newline = text.find('\n', start);
        const size_t end = newline == std::string::npos ? text.size() : newline;
        lines.push_back(text.substr(start, end - start));
        if (!lines.back().empty() && lines.back().back() == '\r') {
            lines.back().pop_back();
        }
        lastUnended = newline == std::string::npos;
        start = end + 1;
    }
    if (!isHeader(lines.front())) {
        note("it does not begin as a property store does");
        return read;
    }
    std::vector<std::wstring> doubtful;  // names given two different values
    size_t valueLines = 0;
    bool ended = false;
    for (size_t i = 1; i < lines.size() && !ended; ++i) {
        const std::string& line = lines[i];
        const std::string where = "line " + std::to_string(i + 1) + ": ";
        ULONG counted = 0;
        if (line.compare(0, 4, "end ") == 0 && parseNumber(line.substr(4), counted)) {
            // Whatever follows is no part of the store.
            ended = true;
            if (counted != valueLines) {
                note(where + "the end counts " + std::to_string(counted) +
                     " values, the file has " + std::to_string(valueLines));
            }
            continue;
        }
        ++valueLines;
        Entry entry;
        if (lastUnended && i + 1 == lines.size()) {
            note(where + "cut short");
            break;
        }
        if (!parseEntry(line, entry)) {
            note(where + "not a value this version can read");
            continue;
        }
        const auto sameAsEntry = [&entry](const std::wstring& name) {
            return sameName(name, entry.name);
        };
        if (std::any_of(doubtful.begin(), doubtful.end(), sameAsEntry)) {
            continue;
        }
        const auto earlier =
            std::find_if(read.entries.begin(), read.entries.end(),
                         [&sameAsEntry](const Entry& other) { return sameAsEntry(other.name); });
        if (earlier == read.entries.end()) {
            read.entries.push_back(std::move(entry));
        } else if (!sameValue(*earlier, entry)) {
            note(where + "a second, different value under one name");
            doubtful.push_back(earlier->name);
            read.entries.erase(earlier);
        }
    }
    if (!ended) {
        note("it is cut short: it has no end line");
    }
    return read;
}

bool formatStore(const std::vector<Entry>& entries, std::string& text) {
    text = header;
    text += '\n';
    for (const Entry& entry : entries) {
        switch (entry.kind) {
            case Kind::string:
                text += "string ";
                break;
            case Kind::integer:
                text += "integer ";
                break;
            case Kind::clsid:
                text += "clsid ";
                break;
            case Kind::binary:
                text += "binary ";
                break;
            case Kind::strings:
                text += "strings ";
                break;
        }
        if (!quote(entry.name, text)) {
            return false;
        }
        switch (entry.kind) {
            case Kind::string:
                text += ' ';
                if (!quote(entry.text, text)) {
                    return false;
                }
                break;
            case Kind::integer:
                text += ' ' + std::to_string(entry.number);
                break;
            case Kind::clsid:
                text += ' ';
                if (!guidText(entry.guid, text)) {
                    return false;
                }
                break;
            case Kind::binary:
                text += ' ';
                appendHex(entry.bytes, text);
                break;
            case Kind::strings:
                for (const std::wstring& one : entry.texts) {
                    text += ' ';
                    if (!quote(one, text)) {
                        return false;
                    }
                }
                break;
        }
        text += '\n';
    }
    text += "end " + std::to_string(entries.size()) + "\n";
    return true;
}

// ---- The file ----

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a write replaces: the path, or the file a symbolic link there leads to.
std::string realFile(const std::string& path) {
    char* const resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string real;
    try {
        real = resolved;
    } catch (...) {
        std::free(resolved);
        throw;
    }
    std::free(resolved);
    return real;
}

bool writeAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = write(fd, text.data() + written, text.size() - written);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<size_t>(put);
    }
    return true;
}

// Replaces the file with entries, atomically. Called with storeLock held. Nothing
// is allocated once the temporary file exists, so running out of memory leaves the
// file as it was and no temporary file behind.
HRESULT writeStore(const std::string& path, const std::vector<Entry>& entries) {
    std::string text;
    if (!formatStore(entries, text)) {
        return HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
    }
    const std::string file = realFile(path);
    const std::string folder = folderOf(file);
    // A name of its own, so that no other writer's temporary file is ever taken over.
    std::string temporary = file + ".tmp-XXXXXX";
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        return fromErrno(errno, errorWriteFault);
    }
    const bool injected = internal::strikes(standin::Fault::propertyStoreWrite);
    if (injected || !writeAll(fd, text) || fsync(fd) != 0) {
        const int error = injected ? EIO : errno;
        close(fd);
        unlink(temporary.c_str());
        return fromErrno(error, errorWriteFault);
    }
    if (close(fd) != 0 || rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return fromErrno(error, errorWriteFault);
    }
    // The rename itself reaches the disk with the folder.
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        fsync(folderFd);
        close(folderFd);
    }
    return S_OK;
}

// Keeps the file under the first free name of "<file>.unreadable", "-2", ... beside
// it: linked, so that the store stays where it is until it is written anew, or moved
// where the file system has no links.
HRESULT keepAside(const std::string& path, std::string& kept, bool& moved) {
    moved = false;
    for (int n = 1; n < 100; ++n) {
        kept = path + ".unreadable" + (n == 1 ? std::string() : "-" + std::to_string(n));
        if (link(path.c_str(), kept.c_str()) == 0) {
            return S_OK;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
            return fromErrno(errno, errorWriteFault);
        }
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) {
            moved = true;
            return S_OK;
        }
        if (errno != EEXIST) {
            return fromErrno(errno, errorWriteFault);
        }
    }
    return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
}

// The stores whose file could not be kept aside, each said once in this process: every
// read of one finds it as it was. Called with storeLock held.
std::set<std::string>& stuckStores() {
    static std::set<std::string>* const stuck = new std::set<std::string>;
    return *stuck;
}

// A file read only in part: kept aside, then written anew with what was read, so that
// the next read finds it whole and says nothing. When that fails, the file must stay
// as it is, and a write may not replace it.
HRESULT setAside(const std::string& path, const Reading& read) {
    const std::string file = realFile(path);
    std::string kept;
    bool moved = false;
    HRESULT result = keepAside(file, kept, moved);
    if (SUCCEEDED(result)) {
        result = writeStore(file, read.entries);
        if (FAILED(result)) {
            if (moved) {
                rename(kept.c_str(), file.c_str());
            } else {
                unlink(kept.c_str());
            }
        }
    }
    if (SUCCEEDED(result)) {
        stuckStores().erase(path);
        std::fprintf(stderr,
                     "stand-in framework: the property store %s could not be read in full (%s); "
                     "it is kept as %s, and the store now holds what could be read\n",
                     path.c_str(), read.problem.c_str(), kept.c_str());
    } else if (stuckStores().insert(path).second) {
        std::fprintf(stderr,
                     "stand-in framework: the property store %s could not be read in full (%s), "
                     "and could not be kept aside (error 0x%08X); it is left as it is\n",
                     path.c_str(), read.problem.c_str(), static_cast<unsigned>(result));
    }
    return result;
}

enum class ReadFor { reading, writing };

// The store's entries; a missing file gives none. Called with storeLock held.
HRESULT readStore(const std::string& path, std::vector<Entry>& entries, ReadFor purpose) {
    entries.clear();
    std::string text;
    bool tooLarge = false;
    {
        // Not blocking: a FIFO put there since the store was opened is refused below.
        const OpenFile file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (file.get() < 0) {
            return errno == ENOENT ? S_OK : fromErrno(errno, errorReadFault);
        }
        struct stat status {};
        if (fstat(file.get(), &status) != 0) {
            return fromErrno(errno, errorReadFault);
        }
        if (!S_ISREG(status.st_mode)) {
            return HRESULT_FROM_WIN32(errorBadFileType);
        }
        tooLarge = status.st_size > largestStore;
        char chunk[4096];
        while (!tooLarge) {
            const ssize_t got = read(file.get(), chunk, sizeof chunk);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fromErrno(errno, errorReadFault);
            }
            if (got == 0) {
                break;
            }
            text.append(chunk, static_cast<size_t>(got));
            tooLarge = text.size() > static_cast<size_t>(largestStore);
        }
    }
    Reading read;
    if (tooLarge) {
        read.problem = "it is larger than any store";
    } else {
        read = parseStore(text);
    }
    if (!read.problem.empty()) {
        const HRESULT kept = setAside(path, read);
        if (FAILED(kept) && purpose == ReadFor::writing) {
            return kept;
        }
    }
    entries = std::move(read.entries);
    return S_OK;
}

HRESULT makeFolder(const std::string& path) {
    // Each missing folder on the way, as a registry key's missing parents are made.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return fromErrno(errno, errorWriteFault);
        }
    }
    return S_OK;
}

class NamedPropertyStore final
    : public FrameworkObject<NamedPropertyStore, IWDFNamedPropertyStore> {
public:
    // Takes the path over: the object is made where nothing may throw.
    explicit NamedPropertyStore(std::string&& file) noexcept : path(std::move(file)) {}

    // Finds the file, making an empty one if asked to and there is none.
    HRESULT openFile(WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags,
                     WDF_PROPERTY_STORE_DISPOSITION& found) {
        found = OpenedExistingStore;
        std::lock_guard<std::mutex> hold(storeLock());
        struct stat status {};
        if (stat(path.c_str(), &status) == 0) {
            return S_ISREG(status.st_mode) ? S_OK : HRESULT_FROM_WIN32(errorBadFileType);
        }
        if (errno != ENOENT) {
            return fromErrno(errno, errorReadFault);
        }
        if (flags != WdfPropertyStoreCreateIfMissing) {
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        HRESULT made = makeFolder(path);
        if (SUCCEEDED(made)) {
            made = writeStore(path, {});
        }
        if (SUCCEEDED(made)) {
            found = CreatedNewStore;
        }
        return made;
    }

    STDMETHODIMP GetNamedValue(LPCWSTR pszName, PROPVARIANT* pv) override {
        if (pv == nullptr) {
            return E_POINTER;
        }
        PropVariantInit(pv);
        if (pszName == nullptr) {
            return E_INVALIDARG;
        }
        // The variant is filled last, by a step that cannot throw.
        return answeringOutOfMemory([&] {
            std::vector<Entry> entries;
            const HRESULT read = readChecked(entries);
            if (FAILED(read)) {
                return read;
            }
            const std::wstring name = pszName;
            for (const Entry& entry : entries) {
                if (sameName(entry.name, name)) {
                    return variantFrom(entry, *pv);
                }
            }
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        });
    }

    STDMETHODIMP SetNamedValue(LPCWSTR pszName, const PROPVARIANT* pv) override {
        if (pv == nullptr) {
            return E_POINTER;
        }
        if (pszName == nullptr) {
            return E_INVALIDARG;
        }
        return answeringOutOfMemory([&] {
            Entry entry;
            entry.name = pszName;
            const HRESULT made = storedValueFrom(*pv, entry);
            if (FAILED(made)) {
                return made;
            }
            std::lock_guard<std::mutex> hold(storeLock());
            std::vector<Entry> entries;
            const HRESULT read = readStore(path, entries, ReadFor::writing);
            if (FAILED(read)) {
                return read;
            }
            bool replaced = false;
            for (Entry& present : entries) {
                if (sameName(present.name, entry.name)) {
                    entry.name = present.name;
                    present = std::move(entry);
                    replaced = true;
                    break;
                }
            }
            if (!replaced) {
                entries.push_back(std::move(entry));
            }
            return writeStore(path, entries);
        });
    }

    STDMETHODIMP GetNameCount(DWORD* pdwCount) override {
        if (pdwCount == nullptr) {
            return E_POINTER;
        }
        *pdwCount = 0;
        return answeringOutOfMemory([&] {
            std::vector<Entry> entries;
            const HRESULT read = readChecked(entries);
            if (SUCCEEDED(read)) {
                *pdwCount = static_cast<DWORD>(entries.size());
            }
            return read;
        });
    }

    STDMETHODIMP GetNameAt(DWORD index, PWSTR* ppwszName) override {
        if (ppwszName == nullptr) {
            return E_POINTER;
        }
        *ppwszName = nullptr;
        // The name is handed out last, by a step that cannot throw.
        return answeringOutOfMemory([&] {
            std::vector<Entry> entries;
            const HRESULT read = readChecked(entries);
            if (FAILED(read)) {
                return read;
            }
            if (index >= entries.size()) {
                return HRESULT_FROM_WIN32(errorNoMoreItems);
            }
            const std::wstring& name = entries[index].name;
            const size_t bytes = (name.size() + 1) * sizeof(WCHAR);
            auto* copy = static_cast<PWSTR>(CoTaskMemAlloc(bytes));
            if (copy == nullptr) {
                return E_OUTOFMEMORY;
            }
            std::memcpy(copy, name.c_str(), bytes);
            *ppwszName = copy;
            return S_OK;
        });
    }

private:
    // A read the driver asked for: the one that an armed read fault fails.
    HRESULT readChecked(std::vector<Entry>& entries) {
        if (internal::strikes(standin::Fault::propertyStoreRead)) {
            return HRESULT_FROM_WIN32(errorReadFault);
        }
        std::lock_guard<std::mutex> hold(storeLock());
        return readStore(path, entries, ReadFor::reading);
    }

    const std::string path;
};

}  // namespace

HRESULT openPropertyStore(const std::wstring& folder, const std::wstring& file,
                          const std::wstring& instanceId, LPCWSTR serviceName,
                          WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags,
                          IWDFNamedPropertyStore** store,
                          WDF_PROPERTY_STORE_DISPOSITION* disposition) {
    if (store == nullptr) {
        return E_POINTER;
    }
    *store = nullptr;
    // A volatile store, gone at the next start, is not kept here.
    if (flags != WdfPropertyStoreNormal && flags != WdfPropertyStoreCreateIfMissing) {
        return E_INVALIDARG;
    }
    return answeringOutOfMemory([&] {
        std::string path;
        const HRESULT named = file.empty() ? storePath(folder, instanceId, serviceName, path)
                                           : namedStorePath(file, serviceName, path);
        if (FAILED(named)) {
            return named;
        }
        // Made before the file, so that running out of memory makes no file.
        torven::ComPtr<NamedPropertyStore> made(
            torven::newComObject<NamedPropertyStore>(std::move(path)));
        if (!made) {
            return E_OUTOFMEMORY;
        }
        WDF_PROPERTY_STORE_DISPOSITION found = OpenedExistingStore;
        const HRESULT opened = made->openFile(flags, found);
        if (FAILED(opened)) {
            return opened;
        }
        if (disposition != nullptr) {
            *disposition = found;
        }
        *store = made.detach();
        return S_OK;
    });
}

}  // namespace standin::framework

namespace standin {

HRESULT propertyStoreFile(const FrameworkHostOptions& options, std::string& path) {
    path.clear();
    return framework::answeringOutOfMemory([&] {
        return options.propertyStoreFile.empty()
                   ? framework::storePath(options.propertyStoreFolder, options.instanceId,
                                          nullptr, path)
                   : framework::namedStorePath(options.propertyStoreFile, nullptr, path);
    });
}

}  // namespace standin
