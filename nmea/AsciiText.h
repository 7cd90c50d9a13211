// ASCII text and its wide form: every ANSI code page takes ASCII as it is, one wide
// character a byte.
#pragma once

#include <cstddef>

namespace torven {

// True when every byte is ASCII.
bool isAscii(const char* bytes, std::size_t length) noexcept;

// Bytes that are all ASCII (isAscii) into out, of room for length characters, one
// wide character each.
void widenAscii(const char* bytes, std::size_t length, wchar_t* out) noexcept;

}  // namespace torven
