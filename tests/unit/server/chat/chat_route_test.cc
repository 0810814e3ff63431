/*
 * Checks two helpers of the chat route against tables of inputs. is_json_content_type decides from
 * a Content-Type value whether a body is JSON. client_authorization picks the Authorization value
 * to pass on, or none. Each row streams its input into the failure message, so a failing row names
 * itself.
 */
#include "server/chat/chat_route.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tollmark {
namespace {

using http::Headers;

TEST(JsonContentType, JsonAndJsonSuffixTypesWithParameters) {
  struct Case {
    std::string value;
    bool json;
  };
  // The type is matched without regard to letter case. Parameters after a semicolon are ignored,
  // even with a space before it. A "+json" suffix counts only after a subtype name. A space inside
  // the type or subtype, or any other subtype, makes it false.
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON;charset=UTF-8", true},
      {"application/json ; q=1", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON; x=y", true},
      {"text/json", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/+json", false},
      {"application/", false},
      {"application", false},
      {"json", false},
      {"", false},
      {"application/js on", false},
      {"application /json", false},
      {"xapplication/json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

TEST(ClientAuthorization, KeepsTheFirstValueOnlyWhenEveryByteIsTabOrPrintable) {
  struct Case {
    Headers headers;
    std::optional<std::string> expected;
  };
  // Any byte of 0x80 or above, DEL or a control other than tab gives nullopt for the whole value.
  // An empty value is kept as an empty string.
  const std::vector<Case> cases = {
      {{{"authorization", "Bearer sk-1"}}, "Bearer sk-1"},
      {{{"authorization", ""}}, ""},
      {{{"authorization", "a\tb ~"}}, "a\tb ~"},
      {{{"authorization", "Bearer caf\xc3\xa9"}}, std::nullopt},
      {{{"authorization", "Bearer \x7f"}}, std::nullopt},
      {{{"authorization", "Bearer \x01"}}, std::nullopt},
      {{{"x-other", "Bearer x"}}, std::nullopt},
      {{}, std::nullopt},
      // Only the first header counts, even when a later one would pass.
      {{{"authorization", "bad\x80"}, {"authorization", "good"}}, std::nullopt},
      {{{"authorization", "first"}, {"authorization", "second"}}, "first"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_authorization(c.headers), c.expected)
        << (c.headers.empty() ? "" : c.headers[0].value);
  }
}

}  // namespace
}  // namespace tollmark
