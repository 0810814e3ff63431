/*
 * Checks the ASCII-only helpers used on header text: lowercasing, case-blind equality, and the
 * token-character and token tests. Each test is table-driven. The cases sit at the edges of the
 * letter ranges and on bytes above 0x7F, so that only 'A'..'Z' and 'a'..'z' count as letters.
 */
#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace tollmark {
namespace {

TEST(Ascii, LowercasingTouchesOnlyAsciiCapitals) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"X-RATELIMIT-REMAINING", "x-ratelimit-remaining"},
      {"@[`{", "@[`{"},  // the neighbours of 'A'..'Z' and 'a'..'z'
      {"AZaz09", "azaz09"},
      // Latin-1 capitals and UTF-8 bytes stay as they are in every locale.
      {"\xC0\xC9\xDE", "\xC0\xC9\xDE"},
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},
  };
  // The input is streamed as the failure message so a broken case names itself.
  for (const Case& c : cases) EXPECT_EQ(ascii_lowercase(c.text), c.lower) << c.text;
}

TEST(Ascii, CaseBlindComparison) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Expect", "expect", true},
      {"100-CONTINUE", "100-continue", true},
      {"date", "dates", false},
      {"dates", "date", false},
      {"@", "`", false},  // 0x40 and 0x60 differ only in the case bit
      {"[", "{", false},
      {"\xC9", "\xE9", false},  // Latin-1 É and é are not ASCII
      {"\xC9", "\xC9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Both argument orders are checked, so the comparison must be symmetric, also when one string
    // is a prefix of the other.
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Ascii, TokenCharactersExcludeSeparatorsControlsAndNonAscii) {
  for (char c : std::string_view("azAZ09!#$%&'*+-.^_`|~")) {
    // The cast to unsigned char keeps bytes above 0x7F from being passed as negative values.
    EXPECT_TRUE(is_token_char(static_cast<unsigned char>(c))) << c;
  }
  // The NUL is appended separately because a C string literal ends there. 0x7F and the high bytes
  // cover DEL and non-ASCII.
  const std::string outside = std::string("\"(),/:;<=>?@[\\]{} \t\x7F\x80\xFF") + '\0';
  for (char ch : outside) {
    const auto c = static_cast<unsigned char>(ch);
    // Printed as a number because most of these bytes are unprintable.
    EXPECT_FALSE(is_token_char(c)) << static_cast<int>(c);
  }
}

TEST(Ascii, TokensAreNonEmptyRunsOfTokenCharacters) {
  struct Case {
    std::string text;
    bool token;
  };
  const Case cases[] = {
      {"x-request-id", true},
      {"GET", true},
      {"", false},
      {"a b", false},
      {"name:", false},
      {std::string("a\0b", 3), false},
      {"caf\xC3\xA9", false},
      {"\"quoted\"", false},
      {"a/b", false},
      {"a\tb", false},
      {"!#$%&'*+-.^_`|~", true},
  };
  // The empty string is not a token. One bad byte anywhere, even a NUL kept by the length-taking
  // constructor, fails the whole text.
  for (const Case& c : cases) EXPECT_EQ(is_token(c.text), c.token) << c.text;
}

}  // namespace
}  // namespace tollmark
