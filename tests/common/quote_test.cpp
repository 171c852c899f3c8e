// The one rule by which every tool shows outside text: control characters escaped,
// UTF-8 kept, values quoted and cut short.
#include "quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Quote, ControlCharactersAreEscapedAndTheRestKept) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text, spaces / slashes \\ and \"quotes\"",
       "plain text, spaces / slashes \\ and \"quotes\""},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"del\x7f", "del\\x7f"},
      {"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
       "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\xc2\\x9b2J"},                         // U+009B, a C1 control
      {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},  // not UTF-8
      {"cut \xe2\x82", "cut \\xe2\\x82"},          // a character cut short
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

TEST(Quote, AValueIsQuotedAndCutAfterItsFirst40Bytes) {
  EXPECT_EQ(quote_input(""), "\"\"");
  EXPECT_EQ(quote_input(std::string(40, 'x')), "\"" + std::string(40, 'x') + "\"");
  EXPECT_EQ(quote_input(std::string(100000000, 'x')), "\"" + std::string(40, 'x') + "...\"");
  EXPECT_EQ(quote_input("\x1b[2J" + std::string(50, 'y')),
            "\"\\x1b[2J" + std::string(36, 'y') + "...\"");
  // Never inside a character: the euro sign that would be split goes with the rest.
  EXPECT_EQ(quote_input(std::string(39, 'a') + "\xe2\x82\xac" + "b"),
            "\"" + std::string(39, 'a') + "...\"");
}

}  // namespace
