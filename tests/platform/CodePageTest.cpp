#include <platform/Kernel.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr DWORD errorInvalidFlags = 1004;
constexpr DWORD mbPrecomposed = 0x1;
constexpr DWORD mbComposite = 0x2;
constexpr DWORD mbErrInvalidChars = 0x8;
constexpr DWORD wcErrInvalidChars = 0x80;
constexpr DWORD noError = 0xDEAD;  // last error left in place when the call succeeds

// Outputs are vectors of exactly the capacity given, so AddressSanitizer reports any
// write past what the caller said it had.
struct ToWideCase {
    const char* legend;
    UINT codePage;
    DWORD flags;
    std::string input;
    int inputLength;
    int capacity;
    int expected;
    DWORD error;
    std::wstring output;  // what the first `expected` characters must be
};

TEST(MultiByteToWideChar, SizesAndErrors) {
    const ToWideCase cases[] = {
        {"counted input has no terminator", CP_ACP, 0, "abc", 3, 8, 3, noError, L"abc"},
        {"-1 converts and counts the terminator", CP_ACP, 0, "abc", -1, 8, 4, noError,
         std::wstring(L"abc\0", 4)},
        {"size query", CP_ACP, 0, "abc", -1, 0, 4, noError, L""},
        {"exact fit", CP_ACP, 0, "abc", 3, 3, 3, noError, L"abc"},
        {"one short", CP_ACP, 0, "abc", -1, 3, 0, ERROR_INSUFFICIENT_BUFFER, L""},
        {"embedded NUL is converted when counted", CP_ACP, 0, std::string("a\0b", 3), 3, 3,
         3, noError, std::wstring(L"a\0b", 3)},
        {"bytes above 0x7F map one to one", CP_ACP, 0, "\x80\xA0\xE9\xFF", 4, 4, 4, noError,
         L"\u0080\u00A0\u00E9\u00FF"},
        {"thread code page is the ANSI one", CP_THREAD_ACP, 0, "\xE9", 1, 1, 1, noError,
         L"\u00E9"},
        {"OEM code page is the ANSI one", CP_OEMCP, 0, "\xE9", 1, 1, 1, noError, L"\u00E9"},
        {"length 0", CP_ACP, 0, "abc", 0, 8, 0, ERROR_INVALID_PARAMETER, L""},
        {"length below -1", CP_ACP, 0, "abc", -2, 8, 0, ERROR_INVALID_PARAMETER, L""},
        {"negative capacity", CP_ACP, 0, "abc", 3, -1, 0, ERROR_INVALID_PARAMETER, L""},
        {"unknown code page", 1234, 0, "abc", 3, 8, 0, ERROR_INVALID_PARAMETER, L""},
        {"unknown flag", CP_ACP, 0x100, "abc", 3, 8, 0, errorInvalidFlags, L""},
        {"precomposed and composite together", CP_ACP, mbPrecomposed | mbComposite, "abc", 3,
         8, 0, errorInvalidFlags, L""},
        {"UTF-8 two-byte form", CP_UTF8, 0, "\xC3\xA9", 2, 1, 1, noError, L"\u00E9"},
        {"UTF-8 four-byte form is one unit", CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, 1, 1, noError,
         L"\U0001F600"},
        {"UTF-8 size query", CP_UTF8, 0, "a\xE2\x82\xAC", -1, 0, 3, noError, L""},
        {"UTF-8 one short", CP_UTF8, 0, "a\xE2\x82\xAC", 4, 1, 0, ERROR_INSUFFICIENT_BUFFER,
         L""},
        {"UTF-8 truncated sequence is one replacement", CP_UTF8, 0, "\xE2\x82z", 3, 2, 2,
         noError, L"\uFFFDz"},
        {"UTF-8 overlong form is replaced byte by byte", CP_UTF8, 0, "\xC0\x80", 2, 2, 2,
         noError, L"\uFFFD\uFFFD"},
        {"UTF-8 overlong three-byte form", CP_UTF8, 0, "\xE0\x80\xAF", 3, 3, 3, noError,
         L"\uFFFD\uFFFD\uFFFD"},
        {"UTF-8 encoded surrogate", CP_UTF8, 0, "\xED\xA0\x80", 3, 3, 3, noError,
         L"\uFFFD\uFFFD\uFFFD"},
        {"UTF-8 beyond U+10FFFF", CP_UTF8, 0, "\xF4\x90\x80\x80", 4, 4, 4, noError,
         L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"UTF-8 invalid with MB_ERR_INVALID_CHARS", CP_UTF8, mbErrInvalidChars, "a\xFF", 2, 2,
         0, ERROR_NO_UNICODE_TRANSLATION, L""},
        {"UTF-8 valid with MB_ERR_INVALID_CHARS", CP_UTF8, mbErrInvalidChars, "\xC3\xA9", 2, 1,
         1, noError, L"\u00E9"},
        {"UTF-8 rejects MB_PRECOMPOSED", CP_UTF8, mbPrecomposed, "a", 1, 1, 0,
         errorInvalidFlags, L""},
    };
    for (const ToWideCase& c : cases) {
        SCOPED_TRACE(c.legend);
        std::vector<WCHAR> output(static_cast<size_t>(c.capacity > 0 ? c.capacity : 0));
        SetLastError(noError);
        const int result = MultiByteToWideChar(c.codePage, c.flags, c.input.data(),
                                               c.inputLength,
                                               output.empty() ? nullptr : output.data(),
                                               c.capacity);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(GetLastError(), c.error);
        if (c.capacity > 0 && result > 0) {
            EXPECT_EQ(std::wstring(output.data(), static_cast<size_t>(result)), c.output);
        }
    }
}

TEST(MultiByteToWideChar, RejectsMissingOrAliasedBuffers) {
    union {
        char bytes[16];
        WCHAR wide[4];
    } shared = {"abc"};
    WCHAR output[4];
    const struct {
        const char* legend;
        LPCCH input;
        LPWSTR output;
        int capacity;
    } cases[] = {
        {"null input", nullptr, output, 4},
        {"null output with a capacity", "abc", nullptr, 4},
        {"output is the input", shared.bytes, shared.wide, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        SetLastError(noError);
        EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, c.input, -1, c.output, c.capacity), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

struct ToMultiByteCase {
    const char* legend;
    UINT codePage;
    DWORD flags;
    std::wstring input;
    int inputLength;
    int capacity;
    const char* defaultChar;
    bool askUsedDefault;
    int expected;
    DWORD error;
    std::string output;
    BOOL usedDefault;  // checked when asked and the call succeeded
};

TEST(WideCharToMultiByte, SizesAndErrors) {
    const ToMultiByteCase cases[] = {
        {"counted input has no terminator", CP_ACP, 0, L"abc", 3, 8, nullptr, true, 3, noError,
         "abc", FALSE},
        {"-1 converts and counts the terminator", CP_ACP, 0, L"abc", -1, 8, nullptr, false, 4,
         noError, std::string("abc\0", 4), FALSE},
        {"size query", CP_ACP, 0, L"abc", -1, 0, nullptr, false, 4, noError, "", FALSE},
        {"one short", CP_ACP, 0, L"abc", -1, 3, nullptr, false, 0, ERROR_INSUFFICIENT_BUFFER,
         "", FALSE},
        {"Latin-1 maps one to one", CP_ACP, 0, L"\u0080\u00E9\u00FF", 3, 3, nullptr, true, 3,
         noError, "\x80\xE9\xFF", FALSE},
        {"beyond U+00FF becomes '?'", CP_ACP, 0, L"a\u20ACb", 3, 3, nullptr, true, 3, noError,
         "a?b", TRUE},
        {"beyond U+00FF becomes the given default", CP_ACP, 0, L"a\u0100b", 3, 3, "#", true, 3,
         noError, "a#b", TRUE},
        {"supplementary character is one default", CP_ACP, 0, L"\U0001F600", 1, 1, nullptr,
         true, 1, noError, "?", TRUE},
        {"length 0", CP_ACP, 0, L"abc", 0, 8, nullptr, false, 0, ERROR_INVALID_PARAMETER, "",
         FALSE},
        {"length below -1", CP_ACP, 0, L"abc", -2, 8, nullptr, false, 0,
         ERROR_INVALID_PARAMETER, "", FALSE},
        {"unknown code page", 1234, 0, L"abc", 3, 8, nullptr, false, 0,
         ERROR_INVALID_PARAMETER, "", FALSE},
        {"WC_ERR_INVALID_CHARS is for UTF-8 only", CP_ACP, wcErrInvalidChars, L"abc", 3, 8,
         nullptr, false, 0, errorInvalidFlags, "", FALSE},
        {"UTF-8 two-byte form", CP_UTF8, 0, L"\u00E9", 1, 2, nullptr, false, 2, noError,
         "\xC3\xA9", FALSE},
        {"UTF-8 four-byte form", CP_UTF8, 0, L"\U0001F600", 1, 4, nullptr, false, 4, noError,
         "\xF0\x9F\x98\x80", FALSE},
        {"UTF-8 size query counts bytes", CP_UTF8, 0, L"a\u20AC", -1, 0, nullptr, false, 5,
         noError, "", FALSE},
        {"UTF-8 one short inside a sequence", CP_UTF8, 0, L"a\u20AC", 2, 3, nullptr, false, 0,
         ERROR_INSUFFICIENT_BUFFER, "", FALSE},
        {"UTF-8 lone surrogate is replaced", CP_UTF8, 0, std::wstring(1, WCHAR(0xD800)), 1, 3,
         nullptr, false, 3, noError, "\xEF\xBF\xBD", FALSE},
        {"UTF-8 beyond U+10FFFF is replaced", CP_UTF8, 0, std::wstring(1, WCHAR(0x110000)), 1,
         3, nullptr, false, 3, noError, "\xEF\xBF\xBD", FALSE},
        {"UTF-8 lone surrogate with WC_ERR_INVALID_CHARS", CP_UTF8, wcErrInvalidChars,
         std::wstring(1, WCHAR(0xDC00)), 1, 3, nullptr, false, 0, ERROR_NO_UNICODE_TRANSLATION,
         "", FALSE},
        {"UTF-8 takes no default character", CP_UTF8, 0, L"a", 1, 1, "?", false, 0,
         ERROR_INVALID_PARAMETER, "", FALSE},
        {"UTF-8 reports no default use", CP_UTF8, 0, L"a", 1, 1, nullptr, true, 0,
         ERROR_INVALID_PARAMETER, "", FALSE},
    };
    for (const ToMultiByteCase& c : cases) {
        SCOPED_TRACE(c.legend);
        std::vector<CHAR> output(static_cast<size_t>(c.capacity));
        BOOL usedDefault = 7;
        SetLastError(noError);
        const int result = WideCharToMultiByte(
            c.codePage, c.flags, c.input.data(), c.inputLength,
            output.empty() ? nullptr : output.data(), c.capacity, c.defaultChar,
            c.askUsedDefault ? &usedDefault : nullptr);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(GetLastError(), c.error);
        if (c.capacity > 0 && result > 0) {
            EXPECT_EQ(std::string(output.data(), static_cast<size_t>(result)), c.output);
        }
        if (c.askUsedDefault && result > 0) {
            EXPECT_EQ(usedDefault, c.usedDefault);
        }
    }
}

TEST(WideCharToMultiByte, RejectsMissingOrAliasedBuffers) {
    union {
        WCHAR wide[4];
        char bytes[16];
    } shared = {L"abc"};
    CHAR output[4];
    const struct {
        const char* legend;
        LPCWCH input;
        LPSTR output;
        int capacity;
    } cases[] = {
        {"null input", nullptr, output, 4},
        {"null output with a capacity", L"abc", nullptr, 4},
        {"output is the input", shared.wide, shared.bytes, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        SetLastError(noError);
        EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, c.input, -1, c.output, c.capacity, nullptr,
                                      nullptr),
                  0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

// Every byte survives the round trip through the ANSI code page unchanged.
TEST(CodePage, AnsiRoundTripIsLossless) {
    char bytes[256];
    for (int i = 0; i < 256; ++i) {
        bytes[i] = static_cast<char>(i);
    }
    WCHAR wide[256];
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, bytes, 256, wide, 256), 256);
    char back[256];
    BOOL usedDefault = TRUE;
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, 256, back, 256, nullptr, &usedDefault), 256);
    EXPECT_FALSE(usedDefault);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(static_cast<unsigned>(wide[i]), static_cast<unsigned>(i)) << "byte " << i;
        EXPECT_EQ(back[i], bytes[i]) << "byte " << i;
    }
}

}  // namespace
