// Generic JSON reading: one whole value, or one member of a top-level object
// read as the whole value would be.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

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

// Texts with escapes at every place, also where the body ends right after the
// text's closing quote, and long enough to outgrow any first buffer: each
// decodes to what its escapes stand for.
TEST(JsonValueRead, EscapesDecodeAtEveryPlaceUpToTheBodysEnd) {
  struct Piece {
    const char* escaped;
    const char* decoded;
  };
  const Piece pieces[] = {
      {"a", "a"},
      {"0123456789abcdef", "0123456789abcdef"},
      {R"(\n)", "\n"},
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\/)", "/"},
      {R"(\b\f\r\t)", "\b\f\r\t"},
      {R"(\u00e9)", "\xc3\xa9"},
      {R"(\u20ac)", "\xe2\x82\xac"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  uint64_t state = 7;
  size_t failures = 0;
  for (size_t round = 0; round < 320; ++round) {
    std::string escaped;
    std::string decoded;
    size_t length = round < 300 ? round % 80 : 3000 + round * 41;
    while (decoded.size() < length) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const Piece& piece = pieces[(state >> 33) % (sizeof pieces / sizeof *pieces)];
      escaped += piece.escaped;
      decoded += piece.decoded;
    }
    for (const std::string& body : {"\"" + escaped + "\"", "[\"" + escaped + "\", 1]"}) {
      // In a block of its own size, so that a read past its end shows under
      // AddressSanitizer.
      std::unique_ptr<char[]> exact(new char[body.size()]);
      std::memcpy(exact.get(), body.data(), body.size());
      auto value = json_value_from_json(std::string_view(exact.get(), body.size()));
      std::string got;
      if (!value.ok()) {
        got = "failure: " + value.error().text();
      } else if (value->is_string()) {
        got = value->as_string();
      } else {
        got = value->as_array()[0].as_string();
      }
      if (got != decoded && failures++ < 10) ADD_FAILURE() << body << " read as " << got;
    }
  }
  EXPECT_EQ(failures, 0u);
}

// Of a key given twice, compared once its escapes are decoded, the object
// keeps the first place and the later value, in objects small and large.
TEST(JsonValueRead, RepeatedKeysMergeEscapedOrNotInObjectsOfAnySize) {
  std::string many = "{";
  std::string many_merged = "{";
  for (int i = 0; i < 20; ++i) {
    many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    many_merged += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":";
    many_merged += i == 3 ? "\"x\"" : i == 15 ? "\"y\"" : std::to_string(i);
  }
  many += R"("k3":"x","k\u0031\u0035":"y"})";
  many_merged += "}";
  struct Case {
    std::string input;
    std::string written;
  };
  const Case cases[] = {
      {R"({"a\u0062":1,"ab":2,"c":3})", R"({"ab":2,"c":3})"},
      {R"({"b\n":1,"a":2,"b\u000a":3})", R"({"b\n":3,"a":2})"},
      {R"({"x\ty":1,"b\n":2,"\u00e9":3})", "{\"x\\ty\":1,\"b\\n\":2,\"\xc3\xa9\":3}"},
      {R"({"a":{"b":1,"b":[2]},"a":{"c":{"d":4,"e":5,"d":6}}})", R"({"a":{"c":{"d":6,"e":5}}})"},
      {many, many_merged},
  };
  for (const auto& c : cases) {
    auto value = json_value_from_json(c.input);
    ASSERT_TRUE(value.ok()) << c.input << ": " << value.error().text();
    EXPECT_EQ(to_json(*value), c.written) << c.input;
  }
}

// A key with escapes is decoded apart, so that the texts with escapes read
// while its value is read leave its name in the path of a failure.
TEST(JsonValueRead, AnEscapedKeyKeepsItsNameWhileItsValueIsRead) {
  auto value = json_value_from_json(R"({"ke\u0079":["x\ty",{"z\n":"a\"b"},nul]})");
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().text(), "key[2]: expected ident at line 1 column 39");
}

}  // namespace
}  // namespace tollmark
