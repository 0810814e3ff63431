#include "server/chat_completions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollmark {
namespace {

TEST(JsonContentType, JsonAndJsonSuffixTypesWithParameters) {
  struct Case {
    std::string value;
    bool json;
  };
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

}  // namespace
}  // namespace tollmark
