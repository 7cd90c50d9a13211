// The INF reader that the installation data tests stand on: what it makes of each
// piece of INF syntax, and what it refuses.
#include "InfFile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

inf::File parse(const std::string& text) {
    std::istringstream in(text);
    return inf::File::parse(in);
}

TEST(InfFile, ReadsEachPieceOfTheSyntax) {
    const struct {
        const char* legend;
        const char* text;  // section [A] holds the one line looked at
        bool hasKey;
        std::string key;
        std::vector<std::string> values;
    } cases[] = {
        {"key and values, blanks around them dropped",
         "[A]\n  Key =  one , two  \n", true, "Key", {"one", "two"}},
        {"values without a key", "[A]\nTorvenLocation.dll\n", false, "", {"TorvenLocation.dll"}},
        {"empty fields keep their places",
         "[A]\nHKR, , CoInstallers32, 0x00010000, \"x.dll\"\n", false, "",
         {"HKR", "", "CoInstallers32", "0x00010000", "x.dll"}},
        {"a key with no value has one empty value", "[A]\nKey =\n", true, "Key", {""}},
        {"a comment ends the line", "[A]\nk = v ; a note, with a comma\n", true, "k", {"v"}},
        {"';' and ',' in quotes are text, and so are its blanks",
         "[A]\nk = \" a;b, c \"\n", true, "k", {" a;b, c "}},
        {"two quotes in quotes are one", "[A]\nk = \"say \"\"hi\"\"\"\n", true, "k",
         {"say \"hi\""}},
        {"the first '=' divides, a later one is text", "[A]\nk = a=b\n", true, "k", {"a=b"}},
        {"%strkey% from [Strings] below, in key and values, without case",
         "[A]\n%Name% = %name%, x%NAME%y\n[Strings]\nName = \"Torven\"\n", true, "Torven",
         {"Torven", "xTorveny"}},
        {"a directory identifier stays and %% is a percent sign",
         "[A]\nk = %12%\\UMDF\\a.dll, 100%%\n", true, "k", {"%12%\\UMDF\\a.dll", "100%"}},
        {"%strkey% in quotes stays", "[A]\nk = \"%Name%\"\n[Strings]\nName = \"T\"\n", true, "k",
         {"%Name%"}},
        {"a '\\' at the end of a line goes on on the next", "[A]\nk = a, \\\n    b\n", true,
         "k", {"a", "b"}},
        {"a heading's case does not matter", "[a]\nk = v\n", true, "k", {"v"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const inf::File file = parse(c.text);
        EXPECT_TRUE(file.errors().empty()) << file.errors().front();
        ASSERT_EQ(file.lines("A").size(), 1u);
        const inf::Line& line = file.lines("A").front();
        EXPECT_EQ(line.hasKey, c.hasKey);
        EXPECT_EQ(line.key, c.key);
        EXPECT_EQ(line.values, c.values);
    }
}

TEST(InfFile, SectionsOfOneNameAreOneInTheirOrder) {
    const inf::File file = parse("[A]\nx = 1\n[B]\ny = 2\n[a]\nz = 3\n");
    ASSERT_EQ(file.lines("A").size(), 2u);
    EXPECT_EQ(file.lines("A")[0].key, "x");
    EXPECT_EQ(file.lines("A")[1].key, "z");
    EXPECT_EQ(file.lines("A")[1].number, 6);
    EXPECT_EQ(file.sectionNames(), (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(file.has("C"));
    EXPECT_TRUE(file.lines("C").empty());
}

TEST(InfFile, ReportsWhatItCannotReadWithItsLine) {
    const struct {
        const char* legend;
        const char* text;
        std::string error;
    } cases[] = {
        {"a string key that [Strings] lacks", "[A]\nk = %Missing%\n[Strings]\n",
         "line 2: %Missing% is not in [Strings]"},
        {"no [Strings] at all", "[A]\n\nk = %Name%\n", "line 3: %Name% is not in [Strings]"},
        {"an unclosed '%'", "[A]\nk = 50%\n", "line 2: a '%' without its closing '%'"},
        {"an unclosed quote", "[A]\nk = \"open\n",
         "line 2: a quoted string without its closing quote"},
        {"a heading without ']'", "[A\n", "line 1: a section heading without a name or its ']'"},
        {"text after a heading", "[A] B\n", "line 1: text after the heading of [A]"},
        {"a line before any heading", "k = v\n[A]\n", "line 1: a line outside any section"},
        {"a string that is no key and value", "[Strings]\nloose\n",
         "line 2: a string that is not \"key = value\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const inf::File file = parse(c.text);
        ASSERT_EQ(file.errors().size(), 1u);
        EXPECT_EQ(file.errors().front(), c.error);
    }
}

}  // namespace
