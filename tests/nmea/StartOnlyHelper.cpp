// A position library that lacks its stop entry. Its start answers at once, on the
// caller's thread, with one delivery naming what it was given:
// "port=<port> context=<context>\n".
#include "positionlib/LocationHelper.h"

#include <cstddef>

namespace {

// Room for the test's names, and a line feed and terminator after them.
struct Text {
    char bytes[512];
    std::size_t length = 0;

    // The test's names are ASCII, so a character per wide character does.
    void append(const wchar_t* text) {
        if (text == nullptr) {
            text = L"(null)";
        }
        for (; *text != L'\0' && length < sizeof bytes - 2; ++text) {
            bytes[length++] = static_cast<char>(*text);
        }
    }
};

}  // namespace

extern "C" BYTE LocationHelperStart(const wchar_t* port, SentenceCallback callback,
                                    const wchar_t* context) {
    if (callback == nullptr) {
        return 0;
    }
    Text text;
    text.append(L"port=");
    text.append(port);
    text.append(L" context=");
    text.append(context);
    text.bytes[text.length++] = '\n';
    text.bytes[text.length] = '\0';
    callback(text.bytes);
    return 1;
}
