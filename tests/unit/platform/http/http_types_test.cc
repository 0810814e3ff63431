#include "platform/http/http_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollmark::http {
namespace {

TEST(HeaderLookup, GivesTheFirstOfTheNameInAnyCase) {
  const Headers headers = {{"x-a", "1"}, {"Content-Type", "text/plain"}, {"x-A", "2"}, {"x-b", ""}};
  struct Case {
    const char* name;
    const char* value;  // null: none found
  };
  const Case cases[] = {
      {"x-a", "1"},
      {"X-A", "1"},
      {"content-type", "text/plain"},
      {"CONTENT-TYPE", "text/plain"},
      {"x-b", ""},
      {"x-c", nullptr},
      {"x-", nullptr},
      {"x-aa", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const std::string* found = find_header(headers, c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(*found, c.value) << c.name;
    }
  }
  // The value itself, not a copy: a caller may keep the pointer with the list.
  EXPECT_EQ(find_header(headers, "X-a"), &headers[0].value);
  EXPECT_EQ(find_header({}, "x-a"), nullptr);
}

TEST(HeaderValues, ControlCharactersOtherThanTabAreUnsafe) {
  EXPECT_TRUE(is_control_free_header_value("req-1 \t~"));
  EXPECT_TRUE(is_control_free_header_value("caf\xc3\xa9"));
  EXPECT_TRUE(is_control_free_header_value(""));
  for (char c : std::string("\x01\n\r\x1b\x7f", 5))
    EXPECT_FALSE(is_control_free_header_value(std::string("a") + c + "b")) << int(c);
  EXPECT_FALSE(is_control_free_header_value(std::string("a\0b", 3)));
}

// The three rules differ byte by byte: a value that passes one may fail a
// stricter one, so that none of them can stand in for another.
TEST(HeaderValues, EachRuleDrawsItsOwnLine) {
  struct Case {
    std::string value;
    bool printable;
    bool control_free;
    bool framable;
  };
  const std::vector<Case> cases = {
      {"", true, true, true},
      {"Bearer sk-1 \t~", true, true, true},
      {"caf\xc3\xa9", false, true, true},
      {"\x80\xff", false, true, true},
      {"a\x7f", false, false, true},
      {"a\x01", false, false, true},
      {"a\x1b[31m", false, false, true},
      {"a\rb", false, false, false},
      {"a\nb", false, false, false},
      {std::string("a\0b", 3), false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_printable_header_value(c.value), c.printable) << c.value;
    EXPECT_EQ(is_control_free_header_value(c.value), c.control_free) << c.value;
    EXPECT_EQ(is_framable_header_value(c.value), c.framable) << c.value;
  }
}

}  // namespace
}  // namespace tollmark::http
