// The device's named property store, kept in a file so that it survives the host.
//
// One file per device under the host's property-store folder, named
// "device-<instance identifier>.store" (with "#<service name>" before ".store" when a
// service name is given). In the name every byte of the identifier's UTF-8 form other
// than a letter, a digit, "-" and "_" is written "%XX", so no identifier can name a
// path outside the folder.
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
// "<file>.tmp", which is flushed to disk and then renamed over the file, so a crash
// leaves either the old file or the new one, and at worst a stray .tmp file that no
// read looks at and the next write replaces. A file that does not parse in full, or
// whose end line does not count its entries, reads as an empty store (with a warning
// on standard error); the next write replaces it.
//
// As the registry-backed store does, every integer type is kept as a 32-bit value and
// reads back as VT_UI4, and every string type reads back as VT_LPWSTR; a VT_CLSID reads
// back as a VT_CLSID. Other types are refused with E_INVALIDARG. Value names compare
// without regard to case; a value replaced keeps its place and its name's spelling.
//
// One lock serialises every read and write of the process; two processes on one
// folder at once are not supported.
//
// Running out of memory anywhere answers E_OUTOFMEMORY, with nothing handed out and
// the file as it was: a write makes everything it needs before it touches the file.
#include "FaultCounter.h"
#include "FrameworkObjects.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace standin::internal {

FaultCountdown propertyStoreReadFault;
FaultCountdown propertyStoreWriteFault;

}  // namespace standin::internal

namespace standin::framework {
namespace {

constexpr DWORD errorPathNotFound = 3;       // ERROR_PATH_NOT_FOUND
constexpr DWORD errorAccessDenied = 5;       // ERROR_ACCESS_DENIED
constexpr DWORD errorWriteFault = 29;        // ERROR_WRITE_FAULT
constexpr DWORD errorReadFault = 30;         // ERROR_READ_FAULT
constexpr DWORD errorDiskFull = 112;         // ERROR_DISK_FULL
constexpr DWORD errorFilenameTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE
constexpr DWORD errorNoMoreItems = 259;      // ERROR_NO_MORE_ITEMS
constexpr DWORD wcErrInvalidChars = 0x80;    // WC_ERR_INVALID_CHARS
constexpr DWORD mbErrInvalidChars = 0x8;     // MB_ERR_INVALID_CHARS

constexpr char header[] = "torven-named-property-store 1";
constexpr size_t longestFileName = 240;      // bytes; file systems allow 255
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
            return HRESULT_FROM_WIN32(errorDiskFull);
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
    std::string name = "device-";
    appendNamePart(name, idUtf8);
    if (serviceName != nullptr) {
        name += '#';
        appendNamePart(name, serviceUtf8);
    }
    name += ".store";
    if (name.size() > longestFileName) {
        return HRESULT_FROM_WIN32(errorFilenameTooLong);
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

enum class Kind { string, integer, clsid };

struct Entry {
    std::wstring name;
    Kind kind = Kind::integer;
    std::wstring text;  // Kind::string
    ULONG number = 0;   // Kind::integer
    GUID guid{};        // Kind::clsid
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

HRESULT entryFrom(const PROPVARIANT& value, Entry& entry) {
    switch (value.vt) {
        case VT_LPWSTR:
        case VT_BSTR: {
            const wchar_t* text = value.vt == VT_LPWSTR ? value.pwszVal : value.bstrVal;
            if (text == nullptr) {
                return E_INVALIDARG;
            }
            entry.kind = Kind::string;
            entry.text = text;
            return S_OK;
        }
        case VT_LPSTR:
            if (value.pszVal == nullptr) {
                return E_INVALIDARG;
            }
            entry.kind = Kind::string;
            return fromCodePage(CP_ACP, 0, value.pszVal, entry.text)
                       ? S_OK
                       : HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
        case VT_I1:
            entry.number = static_cast<ULONG>(static_cast<LONG>(value.cVal));
            break;
        case VT_UI1:
            entry.number = value.bVal;
            break;
        case VT_I2:
            entry.number = static_cast<ULONG>(static_cast<LONG>(value.iVal));
            break;
        case VT_UI2:
            entry.number = value.uiVal;
            break;
        case VT_I4:
        case VT_INT:
            entry.number = static_cast<ULONG>(value.lVal);
            break;
        case VT_UI4:
        case VT_UINT:
            entry.number = value.ulVal;
            break;
        case VT_CLSID:
            if (value.puuid == nullptr) {
                return E_INVALIDARG;
            }
            entry.kind = Kind::clsid;
            entry.guid = *value.puuid;
            return S_OK;
        default:
            return E_INVALIDARG;
    }
    entry.kind = Kind::integer;
    return S_OK;
}

HRESULT variantFrom(const Entry& entry, PROPVARIANT& value) {
    PropVariantInit(&value);
    switch (entry.kind) {
        case Kind::string: {
            const size_t bytes = (entry.text.size() + 1) * sizeof(WCHAR);
            auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
            if (copy == nullptr) {
                return E_OUTOFMEMORY;
            }
            std::memcpy(copy, entry.text.c_str(), bytes);
            value.vt = VT_LPWSTR;
            value.pwszVal = copy;
            return S_OK;
        }
        case Kind::integer:
            value.vt = VT_UI4;
            value.ulVal = entry.number;
            return S_OK;
        case Kind::clsid:
            return InitPropVariantFromCLSID(entry.guid, &value);
    }
    return E_UNEXPECTED;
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
    if (tokens.size() != 3 || !unquote(tokens[1], entry.name)) {
        return false;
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

bool parseStore(const std::string& text, std::vector<Entry>& entries) {
    entries.clear();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t newline = text.find('\n', start);
        if (newline == std::string::npos) {
            return false;  // the last line lacks its end: cut short
        }
        lines.push_back(text.substr(start, newline - start));
        start = newline + 1;
    }
    if (lines.size() < 2 || lines.front() != header) {
        return false;
    }
    ULONG counted = 0;
    const std::string& last = lines.back();
    if (last.compare(0, 4, "end ") != 0 || !parseNumber(last.substr(4), counted) ||
        counted != lines.size() - 2) {
        return false;
    }
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        Entry entry;
        if (!parseEntry(lines[i], entry)) {
            return false;
        }
        for (const Entry& earlier : entries) {
            if (sameName(earlier.name, entry.name)) {
                return false;
            }
        }
        entries.push_back(std::move(entry));
    }
    return true;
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
        }
        if (!quote(entry.name, text)) {
            return false;
        }
        text += ' ';
        if (entry.kind == Kind::string) {
            if (!quote(entry.text, text)) {
                return false;
            }
        } else if (entry.kind == Kind::integer) {
            text += std::to_string(entry.number);
        } else if (!guidText(entry.guid, text)) {
            return false;
        }
        text += '\n';
    }
    text += "end " + std::to_string(entries.size()) + "\n";
    return true;
}

// ---- The file ----

// The store's entries; a missing or unreadable-as-a-store file gives none. Called
// with storeLock held.
HRESULT readStore(const std::string& path, std::vector<Entry>& entries) {
    entries.clear();
    std::string text;
    bool tooLarge = false;
    {
        const OpenFile file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) {
            return errno == ENOENT ? S_OK : fromErrno(errno, errorReadFault);
        }
        struct stat status {};
        tooLarge = fstat(file.get(), &status) == 0 && status.st_size > largestStore;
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
    if (tooLarge || !parseStore(text, entries)) {
        std::fprintf(stderr, "stand-in framework: the property store %s is damaged; it reads as "
                             "empty until the next write replaces it\n", path.c_str());
        entries.clear();
    }
    return S_OK;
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
    const std::string temporary = path + ".tmp";
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fromErrno(errno, errorWriteFault);
    }
    const bool injected = internal::propertyStoreWriteFault.fires();
    if (injected || !writeAll(fd, text) || fsync(fd) != 0) {
        const int error = injected ? EIO : errno;
        close(fd);
        unlink(temporary.c_str());
        return fromErrno(error, errorWriteFault);
    }
    if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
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
            return S_OK;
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
            const HRESULT made = entryFrom(*pv, entry);
            if (FAILED(made)) {
                return made;
            }
            std::lock_guard<std::mutex> hold(storeLock());
            std::vector<Entry> entries;
            const HRESULT read = readStore(path, entries);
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
        if (internal::propertyStoreReadFault.fires()) {
            return HRESULT_FROM_WIN32(errorReadFault);
        }
        std::lock_guard<std::mutex> hold(storeLock());
        return readStore(path, entries);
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
