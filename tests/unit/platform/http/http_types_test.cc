#include "platform/http/http_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollmark::http {
namespace {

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
