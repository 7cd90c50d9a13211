// Text forms shared by the outputs: numbers, times, GUIDs and UTF-8.
#pragma once

#include <platform/Com.h>

#include <cstdint>
#include <string>

namespace sim {

// The shortest text that reads back as the same value (std::to_chars).
std::string shortest(double value);
std::string shortest(float value);
// The same in plain decimal notation, never with an exponent (xsd:decimal).
std::string shortestDecimal(double value);
std::string shortestDecimal(float value);

// A JSON string of UTF-8 text; a byte that is not UTF-8 becomes U+FFFD.
std::string jsonQuoted(const std::string& text);

// Fixed decimals, for the readable table.
std::string fixed(double value, int decimals);

// A FILETIME count as ISO 8601 UTC with milliseconds: "2026-12-22T12:35:19.000Z".
std::string isoTime(std::uint64_t fileTimeTicks);

// A result code as the platform's tools print it: "0x8007007A".
std::string hresultText(HRESULT result);

// "{8C2F6B1E-4D3A-4E7B-9A15-2B7C9E0D4F61}"
std::string guidText(const GUID& guid);

std::string utf8(const wchar_t* text);
std::string utf8(const std::wstring& text);
std::wstring widened(const std::string& utf8Text);

}  // namespace sim
