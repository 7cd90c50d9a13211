// The fields' own number reading against the runtime's: the same double, bit for
// bit, and the same integer, for every field of the captures and the edge cases.
#include "nmea/NumberText.h"

#include <platform/Kernel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace torven {
namespace {

namespace fs = std::filesystem;

std::uint64_t bitsOf(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The field as a sentence holds it: followed by its delimiter and more text, read
// from its bytes against the runtime's reading of the same text widened in place.
// Every character here is one byte of the stand-in's ANSI code page.
void expectAsTheRuntime(const std::wstring& field, wchar_t delimiter = L',') {
    const std::wstring sentence = field + delimiter + L"9,8*47";
    std::string bytes;
    for (const wchar_t c : sentence) {
        bytes += static_cast<char>(c);
    }
    const double expected = _wtof(sentence.c_str());
    EXPECT_EQ(bitsOf(fieldNumber(bytes.c_str(), field.size())), bitsOf(expected))
        << "field \"" << bytes.substr(0, field.size()) << "\" gives " << expected;
    EXPECT_EQ(fieldInteger(bytes.c_str(), field.size()), _wtol(sentence.c_str()))
        << "field \"" << bytes.substr(0, field.size()) << "\"";
}

TEST(NumberText, ReadsEveryFieldAsTheRuntimeDoes) {
    const wchar_t* const fields[] = {
        // plain decimals
        L"0", L"-0", L"+0", L"00.000", L"-0.000", L"123519", L"123519.00", L"4807.038",
        L"01131.000", L"545.4", L"-30.5", L"0.1", L"0.3", L"2.675", L"1.005", L".5", L"5.",
        L"-.5", L"+7.25", L"0.000000000000001", L"999999999999999", L"99999999999999.9",
        L"1234567890.12345", L"9007199254740993",
        // past what is read here: to the runtime
        L"9999999999999999", L"12.345678901234567", L"0000000000000001234",
        L"1e5", L"1E-3", L"2.5e+2", L" 5", L"5 ", L"\t7", L"--5", L"+-5", L"-", L"+", L".",
        L"", L"1.2.3", L"12a", L"nan", L"NaN", L"inf", L"-Infinity", L"0x1p3", L"0X1A",
        // integers near the edges of 32 bits
        L"2147483647", L"-2147483648", L"2147483648", L"-2147483649", L"999999999",
        L"-999999999", L"1000000000",
    };
    for (const wchar_t* field : fields) {
        expectAsTheRuntime(field);
        expectAsTheRuntime(field, L'*');
    }
}

bool isNumberField(const std::wstring& field) {
    return !field.empty() && std::any_of(field.begin(), field.end(),
                                         [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// Every field of every "$" line (each suffix too: the minutes of a coordinate are
// read from its third or fourth character on), split at "," and "*".
TEST(NumberText, ReadsEveryFieldOfTheCapturesAsTheRuntimeDoes) {
    const fs::path folder{TORVEN_NMEA_DIR};
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        GTEST_SKIP() << "no capture folder at " << folder.string();
    }
    std::size_t checked = 0;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().extension() != ".log") {
            continue;
        }
        std::ifstream file(entry->path(), std::ios::binary);
        std::string line;
        while (std::getline(file, line)) {
            if (line.empty() || line[0] != '$') {
                continue;
            }
            std::wstring field;
            for (std::size_t i = 1; i <= line.size(); ++i) {
                const char c = i < line.size() ? line[i] : ',';
                if (c == ',' || c == '*' || c == '\r') {
                    if (isNumberField(field)) {
                        for (std::size_t from = 0; from < field.size(); ++from) {
                            expectAsTheRuntime(field.substr(from), c == '*' ? L'*' : L',');
                            ++checked;
                        }
                    }
                    field.clear();
                } else {
                    field += static_cast<wchar_t>(static_cast<unsigned char>(c));
                }
            }
            if (::testing::Test::HasFailure()) {
                FAIL() << "in " << entry->path() << ": " << line;
            }
        }
    }
    EXPECT_GT(checked, 10000u);
}

}  // namespace
}  // namespace torven
