#include "run/Text.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <cwchar>

namespace sim {
namespace {

template <typename Number>
std::string shortestOf(Number value) {
    char text[64];
    const std::to_chars_result made = std::to_chars(text, text + sizeof text, value);
    return std::string(text, made.ptr);
}

// Up to 309 digits before the point, and as many after as the value needs.
template <typename Number>
std::string shortestDecimalOf(Number value) {
    char text[1100];
    const std::to_chars_result made =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return std::string(text, made.ptr);
}

}  // namespace

std::string shortest(double value) { return shortestOf(value); }
std::string shortest(float value) { return shortestOf(value); }
std::string shortestDecimal(double value) { return shortestDecimalOf(value); }
std::string shortestDecimal(float value) { return shortestDecimalOf(value); }

std::string jsonQuoted(const std::string& text) {
    // Printable ASCII but the quote and the backslash is written as it is: most names
    // and numbers of a report, quoted without the JSON library's round trip.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
        std::string quoted;
        quoted.reserve(text.size() + 2);
        quoted += '"';
        quoted += text;
        quoted += '"';
        return quoted;
    }
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string fixed(double value, int decimals) {
    char text[64];
    const std::to_chars_result made =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (made.ec != std::errc()) {
        return shortest(value);  // too long for fixed notation
    }
    return std::string(text, made.ptr);
}

std::string isoTime(std::uint64_t ticks) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    SYSTEMTIME parts{};
    if (!FileTimeToSystemTime(&time, &parts)) {
        return "invalid time " + std::to_string(ticks);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", parts.wYear,
                  parts.wMonth, parts.wDay, parts.wHour, parts.wMinute, parts.wSecond,
                  parts.wMilliseconds);
    return text;
}

std::string hresultText(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

std::string guidText(const GUID& guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return utf8(text);
}

std::string utf8(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') {
        return std::string();
    }
    const int length = static_cast<int>(std::wcslen(text));
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string converted(bytes > 0 ? static_cast<std::size_t>(bytes) : 0, '\0');
    if (bytes > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, length, converted.data(), bytes, nullptr, nullptr);
    }
    return converted;
}

std::string utf8(const std::wstring& text) { return utf8(text.c_str()); }

std::wstring widened(const std::string& text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int length = static_cast<int>(text.size());
    const int characters = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring converted(characters > 0 ? static_cast<std::size_t>(characters) : 0, L'\0');
    if (characters > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), length, converted.data(), characters);
    }
    return converted;
}

}  // namespace sim
