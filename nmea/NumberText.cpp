#include "nmea/NumberText.h"

#include <platform/Kernel.h>

#include <algorithm>
#include <climits>
#include <new>
#include <string>

namespace torven {
namespace {

// A field as the runtime's conversions take it: widened in the thread's ANSI code
// page and terminated. Fields are short; a longer one takes the heap, and without
// room for it the conversion sees as much as fits, all of any number it holds.
class WideField {
public:
    WideField(const char* text, std::size_t length) noexcept {
        wchar_t* room = local;
        std::size_t capacity = sizeof local / sizeof local[0] - 1;
        if (length > capacity) {
            try {
                heap.resize(length + 1);
                room = heap.data();
                capacity = length;
            } catch (const std::bad_alloc&) {
            }
        }
        const int bytes = static_cast<int>(std::min<std::size_t>({length, capacity, INT_MAX}));
        const int characters =
            bytes == 0 ? 0 : MultiByteToWideChar(CP_THREAD_ACP, 0, text, bytes, room, bytes);
        room[characters > 0 ? characters : 0] = L'\0';
        text_ = room;
    }

    const wchar_t* c_str() const noexcept { return text_; }

private:
    wchar_t local[64];
    std::wstring heap;
    const wchar_t* text_ = local;
};

}  // namespace

double fieldNumber(const char* text, std::size_t length) noexcept {
    const char* const end = text + length;
    double value = 0.0;
    if (plainDecimal(text, end, value) != end) {
        return _wtof(WideField(text, length).c_str());
    }
    return value;
}

std::int32_t fieldInteger(const char* text, std::size_t length) noexcept {
    std::size_t i = 0;
    const bool negative = length > 0 && text[0] == '-';
    if (length > 0 && (text[0] == '-' || text[0] == '+')) {
        ++i;
    }
    // Nine digits or fewer cannot overflow; the runtime decides the rest.
    if (i == length || length - i > 9) {
        return _wtol(WideField(text, length).c_str());
    }
    std::int32_t value = 0;
    for (; i < length; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return _wtol(WideField(text, length).c_str());
        }
        value = value * 10 + static_cast<std::int32_t>(c - '0');
    }
    return negative ? -value : value;
}

}  // namespace torven
