// Generic JSON reading: one whole value, or one member of a top-level object
// read as the whole value would be.

#include <gtest/gtest.h>

#include <string>

#include "json/json_read.h"
#include "json/json_writer.h"

namespace tollmark {
namespace {

TEST(JsonValueRead, ReadsOneValueFollowedOnlyByWhitespace) {
  auto ok = json_value_from_json(" {\"b\":[1,-1,1.5,true,null],\"a\":\"x\",\"a\":\"y\"} \n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(to_json(*ok), R"({"b":[1,-1,1.5,true,null],"a":"y"})");
  auto trailing = json_value_from_json("[1] 2");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().text(), "trailing characters at line 1 column 5");
  auto nested = json_value_from_json(R"({"a":[0,{"b":tru}]})");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().text(), "a[1].b: expected ident at line 1 column 17");
}

// A colon may follow its key at once or after white space; where it is
// missing, the failure points at what stands in its place.
TEST(JsonValueRead, WhiteSpaceMayStandBeforeAColon) {
  struct Case {
    std::string input;
    std::string result;
  };
  const Case cases[] = {
      {"{\"a\":1}", R"({"a":1})"},
      {"{\"a\" :1,\"b\"\n:\t[{\"c\"\r\n: null}]}", R"({"a":1,"b":[{"c":null}]})"},
      {"{\"a\" 1}", "failure: expected `:` at line 1 column 6"},
      {"{\"a\"1}", "failure: expected `:` at line 1 column 5"},
      {"{\"a\" \n ", "failure: EOF while parsing an object at line 2 column 1"},
      {"{\"a\"", "failure: EOF while parsing an object at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto value = json_value_from_json(c.input);
    EXPECT_EQ(value.ok() ? to_json(*value) : "failure: " + value.error().text(), c.result)
        << c.input;
  }
}

// Keeping one member must fail exactly where reading the whole value fails, and
// give the member that the whole value's object holds.
TEST(JsonValueRead, OneMemberReadsAsTheWholeValueWould) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string inputs[] = {
      R"({"id":"x","choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
      R"({"usage":{"prompt_tokens":1},"usage":{"completion_tokens":2}})",
      R"({"usage":{"prompt_tokens":1},"usage":null})",
      R"({"us\u0061ge":{"prompt_tokens":5}})",
      R"({"usage":7, "other":{"usage":{"prompt_tokens":1}}})",
      R"({"nested":{"usage":{"prompt_tokens":1}}})",
      R"([{"usage":{"prompt_tokens":1}}])",
      R"("usage")",
      "12",
      "{}",
      " \n{ } \t",
      "",
      "   ",
      R"({"a":tru,"usage":{}})",
      R"({"usage":{"prompt_tokens":1,}})",
      R"({"usage":{"prompt_tokens":1}} x)",
      R"({"usage":{"prompt_tokens":1}}, {})",
      R"({"usage":{"prompt_tokens":1},"b":[1,2,]})",
      R"({"usage":{"prompt_tokens":1})",
      R"({"usage" {"prompt_tokens":1}})",
      R"({usage:1})",
      R"({"a":1,})",
      R"({"a":"\x"})",
      R"({"usage":"\ud800"})",
      "{\"a\":\"\x01\"}",
      R"({"usage":1e999})",
      "{\"a\":" + deep + "}",
      "{\"usage\":" + deep + "}",
      deep,
      std::string(100, '[') + std::string(100, ']'),
      "{\"usage\":" + std::string(100, '[') + std::string(100, ']') + "}",
  };
  for (const std::string& input : inputs) {
    auto whole = json_value_from_json(input);
    std::string expected;
    if (!whole.ok()) {
      expected = "failure: " + whole.error().text();
    } else {
      const JsonObject* top = whole->if_object();
      const JsonValue* found = top ? top->find("usage") : nullptr;
      expected = found ? to_json(*found) : "null";
    }
    auto member = json_member_from_json(input, "usage");
    EXPECT_EQ(member.ok() ? to_json(*member) : "failure: " + member.error().text(), expected)
        << input;
  }
}

}  // namespace
}  // namespace tollmark
