// The lines a capture holds that could hold a sentence, as a person counts them:
// whatever their ends, however the text comes in pieces.
#include "capture/LineCounter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* name;
    std::string text;
    std::size_t lines;
};

std::size_t counted(const std::string& text, std::size_t piece) {
    sim::LineCounter counter;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        counter.push(std::string_view(text).substr(at, piece));
    }
    counter.finish();
    return counter.counted();
}

TEST(LineCounter, CountsLinesWithADollarWhateverTheirEndsAndHoweverTheyAreCut) {
    const Case cases[] = {
        {"LF", "$A\n$B\n", 2},
        {"CR LF, once each", "$A\r\n$B\r\n", 2},
        {"CR alone", "$A\r$B\r", 2},
        {"mixed ends", "$A\r\n$B\r$C\n", 3},
        {"a blank line between CR and LF ends", "$A\r\r\n$B\n", 2},
        {"LF CR is two ends, the second of an empty line", "$A\n\r$B\n", 2},
        {"lines without a $", "junk\n$A\n\n  \nmore junk\r\n", 1},
        {"a $ anywhere in the line", "noise $GPGGA\n", 1},
        {"the last line without its end", "$A\n$B", 2},
        {"nothing", "", 0},
        {"only ends", "\r\n\r\n\n\r", 0},
    };
    for (const Case& each : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{64}}) {
            EXPECT_EQ(counted(each.text, piece), each.lines) << each.name << ", pieces of " << piece;
        }
    }
}

TEST(LineCounter, CountsALastLineWithoutItsEndOnlyAtTheEnd) {
    sim::LineCounter counter;
    counter.push("$A\n$B");
    EXPECT_EQ(counter.counted(), 1u);
    counter.finish();
    EXPECT_EQ(counter.counted(), 2u);
    counter.finish();
    EXPECT_EQ(counter.counted(), 2u);
}

}  // namespace
