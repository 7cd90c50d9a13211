// MultiByteToWideChar and WideCharToMultiByte for the stand-in's ANSI code page
// (bytes 0x00-0xFF are U+0000-U+00FF) and for UTF-8. A wide character here is one
// UTF-32 code unit, so every code point is exactly one WCHAR.
#include <platform/Kernel.h>

#include <climits>
#include <cstring>

namespace {

constexpr DWORD errorInvalidFlags = 1004;  // ERROR_INVALID_FLAGS

constexpr DWORD mbPrecomposed = 0x1;
constexpr DWORD mbComposite = 0x2;
constexpr DWORD mbUseGlyphChars = 0x4;
constexpr DWORD mbErrInvalidChars = 0x8;

constexpr DWORD wcDiscardNs = 0x10;
constexpr DWORD wcSepChars = 0x20;
constexpr DWORD wcDefaultChar = 0x40;
constexpr DWORD wcErrInvalidChars = 0x80;
constexpr DWORD wcCompositeCheck = 0x200;
constexpr DWORD wcNoBestFitChars = 0x400;

constexpr char32_t replacementCharacter = 0xFFFD;

enum class Encoding { ansi, utf8, unsupported };

Encoding encodingOf(UINT codePage) noexcept {
    switch (codePage) {
    case CP_ACP:
    case CP_OEMCP:
    case CP_THREAD_ACP:
        return Encoding::ansi;
    case CP_UTF8:
        return Encoding::utf8;
    default:
        return Encoding::unsupported;
    }
}

int fail(DWORD error) noexcept {
    SetLastError(error);
    return 0;
}

// The number of input units to convert: the given length, or up to and including
// the terminator for -1. False when the count cannot be returned as an int.
bool inputCount(const char* text, int length, size_t& count) noexcept {
    count = length == -1 ? strlen(text) + 1 : static_cast<size_t>(length);
    return count <= INT_MAX;
}

bool inputCount(const wchar_t* text, int length, size_t& count) noexcept {
    count = length == -1 ? wcslen(text) + 1 : static_cast<size_t>(length);
    return count <= INT_MAX;
}

// Decodes one UTF-8 sequence at in[0..available). An ill-formed sequence consumes
// its longest valid prefix (at least one byte) and yields no code point, so that
// each such stretch becomes one replacement character.
size_t decodeUtf8(const unsigned char* in, size_t available, char32_t& codePoint,
                  bool& valid) noexcept {
    const unsigned lead = in[0];
    valid = false;
    if (lead < 0x80) {
        codePoint = lead;
        valid = true;
        return 1;
    }
    size_t continuation = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0;  // shorter forms are overlong
        } else if (lead == 0xED) {
            high = 0x9F;  // beyond are the surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        codePoint = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;  // beyond is past U+10FFFF
        }
    } else {
        return 1;
    }
    for (size_t i = 1; i <= continuation; ++i) {
        if (i >= available || in[i] < low || in[i] > high) {
            return i;
        }
        codePoint = (codePoint << 6) | (in[i] & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    valid = true;
    return continuation + 1;
}

int utf8ToWide(DWORD flags, const unsigned char* in, size_t count, LPWSTR wide,
               int wideLength) noexcept {
    const size_t capacity = static_cast<size_t>(wideLength);
    size_t produced = 0;
    size_t i = 0;
    while (i < count) {
        char32_t codePoint = 0;
        bool valid = false;
        i += decodeUtf8(in + i, count - i, codePoint, valid);
        if (!valid) {
            if ((flags & mbErrInvalidChars) != 0) {
                return fail(ERROR_NO_UNICODE_TRANSLATION);
            }
            codePoint = replacementCharacter;
        }
        if (capacity != 0) {
            if (produced == capacity) {
                return fail(ERROR_INSUFFICIENT_BUFFER);
            }
            wide[produced] = static_cast<WCHAR>(codePoint);
        }
        ++produced;
    }
    return static_cast<int>(produced);
}

// Encodes one code point; returns its length, 0 for a surrogate or a value beyond
// U+10FFFF.
size_t encodeUtf8(char32_t codePoint, unsigned char out[4]) noexcept {
    if (codePoint < 0x80) {
        out[0] = static_cast<unsigned char>(codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (codePoint >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
        return 0;
    }
    if (codePoint < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (codePoint >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (codePoint >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((codePoint >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
    return 4;
}

int wideToUtf8(DWORD flags, LPCWCH wide, size_t count, LPSTR multiByte,
               int multiByteLength) noexcept {
    const size_t capacity = static_cast<size_t>(multiByteLength);
    size_t produced = 0;
    for (size_t i = 0; i < count; ++i) {
        unsigned char bytes[4];
        size_t length = encodeUtf8(static_cast<char32_t>(wide[i]), bytes);
        if (length == 0) {
            if ((flags & wcErrInvalidChars) != 0) {
                return fail(ERROR_NO_UNICODE_TRANSLATION);
            }
            length = encodeUtf8(replacementCharacter, bytes);
        }
        if (capacity != 0) {
            if (capacity - produced < length) {
                return fail(ERROR_INSUFFICIENT_BUFFER);
            }
            memcpy(multiByte + produced, bytes, length);
        }
        produced += length;
        if (produced > INT_MAX) {
            return fail(ERROR_INVALID_PARAMETER);
        }
    }
    return static_cast<int>(produced);
}

}  // namespace

TORVEN_PLATFORM_API int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags,
                                                   LPCCH multiByte, int multiByteLength,
                                                   LPWSTR wide, int wideLength) {
    if (multiByte == nullptr || multiByteLength == 0 || multiByteLength < -1 ||
        wideLength < 0 || (wideLength != 0 && wide == nullptr) ||
        static_cast<const void*>(multiByte) == static_cast<const void*>(wide)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const Encoding encoding = encodingOf(codePage);
    if (encoding == Encoding::unsupported) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const DWORD allowed = encoding == Encoding::utf8
                              ? mbErrInvalidChars
                              : mbPrecomposed | mbComposite | mbUseGlyphChars | mbErrInvalidChars;
    if ((flags & ~allowed) != 0 || (flags & (mbPrecomposed | mbComposite)) ==
                                       (mbPrecomposed | mbComposite)) {
        return fail(errorInvalidFlags);
    }
    size_t count = 0;
    if (!inputCount(multiByte, multiByteLength, count)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(multiByte);
    if (encoding == Encoding::utf8) {
        return utf8ToWide(flags, bytes, count, wide, wideLength);
    }
    if (wideLength == 0) {
        return static_cast<int>(count);
    }
    if (count > static_cast<size_t>(wideLength)) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    for (size_t i = 0; i < count; ++i) {
        wide[i] = static_cast<WCHAR>(bytes[i]);
    }
    return static_cast<int>(count);
}

TORVEN_PLATFORM_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide,
                                                   int wideLength, LPSTR multiByte,
                                                   int multiByteLength, LPCCH defaultChar,
                                                   LPBOOL usedDefaultChar) {
    if (wide == nullptr || wideLength == 0 || wideLength < -1 || multiByteLength < 0 ||
        (multiByteLength != 0 && multiByte == nullptr) ||
        static_cast<const void*>(wide) == static_cast<const void*>(multiByte)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const Encoding encoding = encodingOf(codePage);
    if (encoding == Encoding::unsupported) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (encoding == Encoding::utf8) {
        // Every code point has a UTF-8 form, so there is no default character.
        if (defaultChar != nullptr || usedDefaultChar != nullptr) {
            return fail(ERROR_INVALID_PARAMETER);
        }
        if ((flags & ~wcErrInvalidChars) != 0) {
            return fail(errorInvalidFlags);
        }
    } else if ((flags & ~(wcCompositeCheck | wcDiscardNs | wcSepChars | wcDefaultChar |
                          wcNoBestFitChars)) != 0) {
        return fail(errorInvalidFlags);
    }
    size_t count = 0;
    if (!inputCount(wide, wideLength, count)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (encoding == Encoding::utf8) {
        return wideToUtf8(flags, wide, count, multiByte, multiByteLength);
    }

    if (multiByteLength != 0 && count > static_cast<size_t>(multiByteLength)) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    const char substitute = defaultChar != nullptr ? *defaultChar : '?';
    bool substituted = false;
    if (multiByteLength == 0) {
        for (size_t i = 0; i < count && !substituted; ++i) {
            substituted = static_cast<ULONG>(wide[i]) > 0xFF;
        }
    } else {
        for (size_t i = 0; i < count; ++i) {
            const auto unit = static_cast<ULONG>(wide[i]);
            if (unit <= 0xFF) {
                multiByte[i] = static_cast<CHAR>(unit);
            } else {
                multiByte[i] = substitute;
                substituted = true;
            }
        }
    }
    if (usedDefaultChar != nullptr) {
        *usedDefaultChar = substituted ? TRUE : FALSE;
    }
    return static_cast<int>(count);
}
