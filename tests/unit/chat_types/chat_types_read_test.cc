/*
 * Tests the reader of chat requests and messages against exact failure results. Each failure
 * carries a category (Data or Syntax), a message, a line and column, and a path of keys and
 * indices that text() puts in front. Most tests are tables run in a loop, each body a fixed prefix
 * plus the varying part, so a column can be traced by counting the prefix's bytes. Other tests
 * cover the nesting limit, UTF-8 and surrogates, number ranges, truncated bodies, text after the
 * object and every field. One test covers values that take either an object or a list form,
 * checked by writing them back with chat_request_to_json or chat_message_to_json.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "chat_types/chat_types.h"
#include "json/json_writer.h"

namespace tollmark {
namespace {

// These are short names for the two categories. Which category a failure gets is part of what each
// row checks: a role of 5 is well-formed JSON, yet it still fails as Syntax.
constexpr auto kData = JsonReadFailure::Category::Data;
constexpr auto kSyntax = JsonReadFailure::Category::Syntax;

// Each row holds the whole body, the expected category and the full text(), path and position
// included.
struct FailureCase {
  std::string body;
  JsonReadFailure::Category category;
  std::string text;
};

// ASSERT_FALSE returns only from this helper, so a body that wrongly reads fails its own row and
// the loop moves on to the next.
void expect_failure(const FailureCase& c) {
  auto result = chat_request_from_json(c.body);
  ASSERT_FALSE(result.ok()) << c.body;
  EXPECT_EQ(result.error().category, c.category) << c.body;
  // A path segment of ? marks a nested member whose key could not be read, as after the trailing
  // comma inside messages[0]. At the top level such a failure has no path at all.
  EXPECT_EQ(result.error().text(), c.text) << c.body;
}

// Each body fails with exactly this category and failure text, byte for byte.
TEST(ChatRequestRead, FailureTextsNameThePathMessageAndPosition) {
  // Columns count bytes from 1 within the line. In the duplicate-model row, the repeated key's
  // closing quote is byte 20. In the max_tokens -1 row, the 27-byte prefix plus "max_tokens":-
  // places the last digit at 42. A missing field is reported at the object's end, byte 13 in the
  // second missing-field row. Keys match by case, so "Model" is only an extra member, and model is
  // still missing at byte 27, the closing brace.
  const FailureCase cases[] = {
      {"[]", kData,
       "invalid type: sequence, expected struct ChatCompletionRequest at line 1 column 0"},
      {"null", kData,
       "invalid type: null, expected struct ChatCompletionRequest at line 1 column 4"},
      {"{\"messages\":[]}", kData, "missing field `model` at line 1 column 15"},
      {"{\"model\":\"m\"}", kData, "missing field `messages` at line 1 column 13"},
      {"{\"model\":\"m\",\"model\":\"n\",\"messages\":[]}", kData,
       "duplicate field `model` at line 1 column 20"},
      {"{\"model\":5,\"messages\":[]}", kData,
       "model: invalid type: integer `5`, expected a string at line 1 column 10"},
      {"{\"model\":\"m\",\"messages\":[],\"max_tokens\":-1}", kData,
       "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 42"},
      {"{\"model\":\"m\",\"messages\":[],\"max_tokens\":4294967296}", kData,
       "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      // "stop" is one text or a list of texts.
      {R"({"model":"m","messages":[],"stop":5})", kData,
       "stop: invalid type: integer `5`, expected a sequence at line 1 column 35"},
      {R"({"model":"m","messages":[],"stop":{}})", kData,
       "stop: invalid type: map, expected a sequence at line 1 column 34"},
      {"{\"Model\":\"m\",\"messages\":[]}", kData, "missing field `model` at line 1 column 27"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"critic\",\"content\":\"hi\"}]}", kData,
       "messages[0].role: unknown variant `critic`, expected one of `system`, `user`, "
       "`assistant`, `tool`, `developer` at line 1 column 41"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"User\",\"content\":\"hi\"}]}", kData,
       "messages[0].role: unknown variant `User`, expected one of `system`, `user`, `assistant`, "
       "`tool`, `developer` at line 1 column 39"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":5,\"content\":\"hi\"}]}", kSyntax,
       "messages[0].role: expected value at line 1 column 34"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":null,\"content\":\"hi\"}]}", kSyntax,
       "messages[0].role: expected value at line 1 column 34"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":[],\"content\":\"hi\"}]}", kSyntax,
       "messages[0].role: expected value at line 1 column 34"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":null}]}", kData,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 55"},
      // Only an assistant message may leave its content null or out, wherever its
      // role stands.
      {R"({"model":"m","messages":[{"role":"tool","content":null,"tool_call_id":"c"}]})", kData,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 54"},
      {R"({"model":"m","messages":[{"content":null ,"role":"user"}]})", kData,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 41"},
      {R"({"model":"m","messages":[{"content":null}]})", kData,
       "messages[0]: missing field `role` at line 1 column 41"},
      {R"({"model":"m","messages":[{"role":"developer"}]})", kData,
       "messages[0]: missing field `content` at line 1 column 45"},
      {R"({"model":"m","messages":[{"role":"assistant","content":nul}]})", kSyntax,
       "messages[0].content: expected ident at line 1 column 59"},
      {"{\"model\":\"m\",\"messages\":[{\"content\":\"hi\"}]}", kData,
       "messages[0]: missing field `role` at line 1 column 41"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\"}]}", kData,
       "messages[0]: missing field `content` at line 1 column 40"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"image_url\","
       "\"image_url\":\"bare\"}]}]}",
       kData,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 92"},
      // A part of another type is kept only in its object form.
      {R"({"model":"m","messages":[{"role":"user","content":[["input_audio",{"data":"x"}]]}]})",
       kData,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 81"},
      {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"description":"d"}}]})",
       kData, "tools[0].function: missing field `name` at line 1 column 85"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"assistant\",\"content\":\"x\",\"tool_calls\":[{"
       "\"id\":\"c1\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}]}",
       kData, "messages[0].tool_calls[0]: missing field `type` at line 1 column 125"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"assistant\",\"content\":\"x\",\"tool_calls\":[{"
       "\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":{}}}]}]}",
       kData,
       "messages[0].tool_calls[0].function.arguments: invalid type: map, expected a string at line "
       "1 column 137"},
      {"{\"model\":\"m\",\"messages\":[],\"tool_choice\":{\"type\":\"function\"}}", kData,
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "61"},
      {"{\"model\":\"m\",\"messages\":[],\"tool_choice\":5 ,\"x\":1}", kData,
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "43"},
      {"{\"model\":\"m\",\"messages\":[],\"stream_options\":[]}", kData,
       "stream_options: invalid length 0, expected struct StreamOptions with 1 element at line 1 "
       "column 46"},
      {"{\"model\":\"m\",\"messages\":[],\"stream_options\":[true,false]}", kSyntax,
       "stream_options: trailing characters at line 1 column 51"},
      {"{\"model\":\"m\",\"messages\":[],\"stream_options\":[true,]}", kSyntax,
       "stream_options: trailing comma at line 1 column 51"},
      {"{\"model\":\"m\",\"messages\":[],\"tools\":[[\"function\",[\"f\",\"d\"]]]}", kData,
       "tools[0][1]: invalid length 2, expected struct ToolFunction with 3 elements at line 1 "
       "column 57"},
      {"{\"model\":\"m\",\"messages\":[],\"stream\":nul}", kSyntax,
       "stream: expected ident at line 1 column 40"},
      {"{\"model\":\"m\",\"messages\":[],\"stream\":nulx}", kSyntax,
       "stream: expected ident at line 1 column 40"},
      {"{\"model\":\"m\",\"messages\":[],\"stream\":\"true\"}", kData,
       "stream: invalid type: string \"true\", expected a boolean at line 1 column 42"},
      {"{\"model\":\"m\",\"messages\":[],\"temperature\":\"hot\"}", kData,
       "temperature: invalid type: string \"hot\", expected f32 at line 1 column 46"},
      {"{\"model\":\"m\",\"messages\":[],\"temperature\":null,\"temperature\":1}", kData,
       "duplicate field `temperature` at line 1 column 59"},
      {"{\"model\":\"m\",\"messages\":[],\"stop\":[\"a\",1]}", kData,
       "stop[1]: invalid type: integer `1`, expected a string at line 1 column 40"},
      {"{\"model\":\"m\",\"messages\":[null]}", kData,
       "messages[0]: invalid type: null, expected struct ChatMessage at line 1 column 29"},
      {"{\"model\":\"m\",\"messages\":{}}", kData,
       "messages: invalid type: map, expected a sequence at line 1 column 24"},
      {"{\"model\":\"m\",\"messages\":[],}", kSyntax, "trailing comma at line 1 column 28"},
      {"{\"model\":\"m\",\"messages\":[] \"x\":1}", kSyntax,
       "expected `,` or `}` at line 1 column 28"},
      {"{\"model\" \"m\"}", kSyntax, "expected `:` at line 1 column 10"},
      {"{\"model\":\"m\",5:1}", kSyntax, "key must be a string at line 1 column 14"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",}]}", kSyntax,
       "messages[0].?: trailing comma at line 1 column 41"},
      {"{\"model\":\"m\",\"messages\":[],\"x\":[1,}", kSyntax,
       "x[1]: expected value at line 1 column 35"},
      {"{\"model\":\"m\",\"messages\":[],\"x\":{\"a\":[1,2 3]}}", kSyntax,
       "x.a: expected `,` or `]` at line 1 column 42"},
      {"{\"model\":\"m\",\"messages\":[],\"x\":1e400}", kSyntax,
       "x: number out of range at line 1 column 36"},
      {"{\"model\":\"m\",\"messages\":[],\"x\":01}", kSyntax,
       "x: invalid number at line 1 column 33"},
      {"{\"model\":\"m\",\"messages\":[],\"x\":1.}", kSyntax,
       "x: invalid number at line 1 column 34"},
      {"{\"model\":\"m\",\"messages\":[],\"x\":-}", kSyntax,
       "x: invalid number at line 1 column 33"},
      {"{\"model\":\"m\",\"messages\":[],\"x\":\"\\q\"}", kSyntax,
       "x: invalid escape at line 1 column 34"},
      {"{\"model\":\"m\",\"messages\":[],\"x\":\"\\ud800\"}", kSyntax,
       "x: unexpected end of hex escape at line 1 column 39"},
      {"{\"model\":\"m\",\"messages\":[],\"x\":\"\\udc00\"}", kSyntax,
       "x: lone leading surrogate in hex escape at line 1 column 38"},
      {"{\"model\":\"m\",\"messages\":[],\"x\":\"\\ud800\\u0041\"}", kSyntax,
       "x: lone leading surrogate in hex escape at line 1 column 44"},
      {"{\"model\":\"m\",\"messages\":[],\"x\":\"\\u12\"}", kSyntax,
       "x: invalid escape at line 1 column 37"},
      {"{\"model\":\"m\",\"messages\":[],\"model\":\"m\\n\"", kData,
       "duplicate field `model` at line 1 column 34"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":{\"user\":5},\"content\":\"x\"}]}", kData,
       "messages[0].role.user: invalid type: integer `5`, expected unit at line 1 column 42"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":{\"critic\":null},\"content\":\"x\"}]}", kData,
       "messages[0].role: unknown variant `critic`, expected one of `system`, `user`, "
       "`assistant`, `tool`, `developer` at line 1 column 42"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":{\"user\":null,\"x\":1},\"content\":\"x\"}]}",
       kSyntax, "messages[0].role: expected value at line 1 column 45"},
      {"{\"model\":\"m\",\"messages\":[],\"stream_options\":{\"include_usage\":true,\"x\":[1,]}}",
       kSyntax, "stream_options.x: expected value at line 1 column 74"},
      {"{\"model\":\"m\",\"messages\":[],\"stream_options\":{\"include_usage\":true,\"x\":{\"a\":1,"
       "}}}",
       kSyntax, "stream_options.x: key must be a string at line 1 column 78"},
      {"{\"model\":\"m\",\"messages\":[],\"stream_options\":{\"include_usage\":true,\"x\":1.",
       kSyntax, "stream_options.x: invalid number at line 1 column 72"},
      {"{\"model\":\"m\",\"messages\":[],\"max_tokens\":5e-1}", kData,
       "max_tokens: invalid type: floating point `0.5`, expected u32 at line 1 column 44"},
      // Numbers that are not integers are spelled by the float writer.
      {R"({"model":"m","messages":[],"max_tokens":1.0})", kData,
       "max_tokens: invalid type: floating point `1.0`, expected u32 at line 1 column 43"},
      {R"({"model":"m","messages":[],"max_tokens":123456789012345678901})", kData,
       "max_tokens: invalid type: floating point `1.2345678901234568e+20`, expected u32 at line 1 "
       "column 61"},
      {R"({"model":"m","messages":[],"max_tokens":-0})", kData,
       "max_tokens: invalid type: floating point `-0.0`, expected u32 at line 1 column 42"},
      // Line and column count line feeds and the bytes since the last one.
      {"{\n  \"model\": \"m\",\n  \"messages\": [\n    {\"role\": \"x\"}\n  ]\n}", kData,
       "messages[0].role: unknown variant `x`, expected one of `system`, `user`, `assistant`, "
       "`tool`, `developer` at line 4 column 16"},
      {"", kSyntax, "EOF while parsing a value at line 1 column 0"},
      {"{\"model\":\"m\",\n\"messages\":[", kSyntax,
       "messages: EOF while parsing a list at line 2 column 12"},
      // A text found in place of another kind is shown in its debug form.
      {R"({"model":"m","messages":[],"stream":"a\"b\\c\u0001\n"})", kData,
       R"(stream: invalid type: string "a\"b\\c\u{1}\n", expected a boolean at line 1 column 53)"},
  };
  // A role of 5, null or [] fails as Syntax at column 34, the first byte of the value after the
  // role key. An object role acts as a one-key enum: {"user":null} reads, a non-null value inside
  // fails with the path role.user, and a second key is a Syntax failure. Integers outside u32 that
  // fit 64 bits fail as invalid value, while -0, 1.0 and numbers past 64 bits become floats and
  // fail as invalid type.
  for (const auto& c : cases) expect_failure(c);
}

TEST(ChatRequestRead, NestingIsLimitedTo127LevelsEverywhere) {
  auto nested = [](const std::string& prefix, std::size_t levels) {
    // The nested text is the prefix, then `levels` opening and `levels` closing brackets, then one
    // brace that closes the top-level object.
    return prefix + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The top-level object is the first level, so an undeclared key's value may
  // open 126 more.
  const std::string extra = R"({"model":"m","messages":[],"k":)";
  // extra is 31 bytes long. With 126 brackets, the deepest array is the 127th level, which is
  // allowed.
  EXPECT_TRUE(chat_request_from_json(nested(extra, 126)).ok());
  // 127 brackets open a 128th level. The failure lands on the bracket that opens it: the first
  // bracket is byte 32, so the 127th is byte 158.
  auto deep = chat_request_from_json(nested(extra, 127));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().category, kSyntax);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().column, 31u + 127u);
  // Nesting too deep is a failure of the generic value as a whole: the path is
  // the key's, wherever inside it the limit is reached.
  EXPECT_EQ(deep.error().text(), "k: recursion limit exceeded at line 1 column 158");
  struct Case {
    std::string prefix;  // opens the generic value
    int levels;          // more levels opened inside it, one too many
    std::string text;
  };
  // Each prefix already opens some levels, and levels adds just enough to reach a 128th. The first
  // prefix opens 3 with 125 more, tools opens 5 with 123, content opens 5 with 123, and
  // tool_choice opens 2 with 126. In the first row, 39 prefix bytes plus 125 give column 164.
  const Case generic[] = {
      {R"({"model":"m","messages":[],"k":{"a":[1,)", 125,
       "k: recursion limit exceeded at line 1 column 164"},
      {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
       R"("parameters":{"p":)",
       123, "tools[0].function.parameters: recursion limit exceeded at line 1 column 219"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"x","v":)", 123,
       "messages[0].content: recursion limit exceeded at line 1 column 190"},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"function","x":)", 126,
       "tool_choice: recursion limit exceeded at line 1 column 190"},
  };
  for (const Case& c : generic) {
    auto failed =
        chat_request_from_json(c.prefix + std::string(static_cast<size_t>(c.levels), '['));
    ASSERT_FALSE(failed.ok()) << c.prefix;
    EXPECT_EQ(failed.error().category, kSyntax) << c.prefix;
    EXPECT_EQ(failed.error().text(), c.text) << c.prefix;
  }

  // A value that a closed record skips counts as well.
  const std::string skipped =
      R"({"model":"m","messages":[],"stream_options":{"include_usage":true,"x":)";
  // The top-level object and stream_options make two levels, so 125 more reach 127 and the body
  // reads. The extra brace closes stream_options.
  EXPECT_TRUE(chat_request_from_json(nested(skipped, 125) + "}").ok());
  auto deep_skipped = chat_request_from_json(nested(skipped, 126) + "}");
  ASSERT_FALSE(deep_skipped.ok());
  EXPECT_EQ(deep_skipped.error().text(),
            "stream_options.x: recursion limit exceeded at line 1 column " +
                std::to_string(skipped.size() + 126));

  // Content that is read whole before it is matched.
  const std::string content = R"({"model":"m","messages":[{"role":"user","content":)";
  // Three levels are open before content, so 125 more exceed the limit. With 124, all 127 levels
  // fit: the value is read whole and fails only because it matches no form of MessageContent.
  EXPECT_FALSE(chat_request_from_json(nested(content, 125) + "]}").ok());
  auto deep_content = chat_request_from_json(nested(content, 124) + "]}");
  ASSERT_FALSE(deep_content.ok());
  EXPECT_EQ(deep_content.error().message,
            "data did not match any variant of untagged enum MessageContent");
}

TEST(ChatRequestRead, StringsMustBeValidUtf8WithPairedSurrogates) {
  struct Case {
    std::string body;
    std::string text;
  };
  // A failure column falls one past the bad byte sequence. {"model":" is 10 bytes, so a lone byte
  // at 11 is reported at 12.
  const Case cases[] = {
      {"{\"model\":\"\xff\"}", "model: invalid unicode code point at line 1 column 12"},
      {"{\"model\":\"caf\xc3\"}", "model: invalid unicode code point at line 1 column 15"},
      {"{\"model\":\"\xed\xa0\x80\"}", "model: invalid unicode code point at line 1 column 14"},
      {"{\"model\":\"\xf4\x90\x80\x80\"}", "model: invalid unicode code point at line 1 column 15"},
      {"{\"model\":\"\xe0\x80\x80\"}", "model: invalid unicode code point at line 1 column 14"},
      // In keys too; a key that cannot be read names no path.
      {"{\"mo\xc0\xafl\":\"m\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"model\":\"m\",\"messages\":[{\"\xff\":1}]}",
       "messages[0].?: invalid unicode code point at line 1 column 29"},
      // In the values that closed records skip.
      {"{\"model\":\"m\",\"messages\":[],\"stream_options\":{\"include_usage\":true,\"x\":\"\xff\"}"
       "}",
       "stream_options.x: invalid unicode code point at line 1 column 73"},
      {R"({"model":"\udc00"})", "model: lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"model":"\ud800"})", "model: unexpected end of hex escape at line 1 column 17"},
      {R"({"model":"\ud800\u0041"})",
       "model: lone leading surrogate in hex escape at line 1 column 22"},
      {R"({"model":"m","messages":[],"stream_options":{"include_usage":true,"x":"\ud800"}})",
       "stream_options.x: unexpected end of hex escape at line 1 column 78"},
      {std::string("{\"model\":\"a\0b\"}", 15),
       "model: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "12"},
      {std::string("{\"model\":\"m\",\0", 14), "key must be a string at line 1 column 14"},
  };
  // The last two bodies are built with an explicit length so their zero byte stays in the string.
  // A zero where a key should start fails as a key that is not a string, with no path.
  for (const auto& c : cases) {
    auto result = chat_request_from_json(c.body);
    ASSERT_FALSE(result.ok()) << c.body;
    EXPECT_EQ(result.error().category, kSyntax) << c.body;
    EXPECT_EQ(result.error().text(), c.text) << c.body;
  }
  // Escaped and raw non-ASCII text both decode to UTF-8.
  auto ok = chat_request_from_json(R"({"model":"\u00e9\ud83d\ude00é","messages":[]})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->model, "\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
}

TEST(ChatRequestRead, NumbersBeyondTheirRanges) {
  const std::string prefix = R"({"model":"m","messages":[],)";
  struct Case {
    std::string member;
    std::string text;  // empty: accepted
  };
  // A failure sits on the number's last byte: the prefix is 27 bytes and "max_tokens": adds 13, so
  // a 20-byte number ends at 60. One past the u64 range, or one below the i64 range, a number
  // becomes a float. The smallest i64 still fails as an integer.
  const Case cases[] = {
      {R"("max_tokens":4294967295)", ""},
      {R"("max_tokens":0)", ""},
      {R"("max_tokens":18446744073709551616)",
       "max_tokens: invalid type: floating point `1.8446744073709552e+19`, expected u32 at line 1 "
       "column 60"},
      {R"("max_tokens":-9223372036854775809)",
       "max_tokens: invalid type: floating point `-9.223372036854776e+18`, expected u32 at line 1 "
       "column 60"},
      {R"("max_tokens":-9223372036854775808)",
       "max_tokens: invalid value: integer `-9223372036854775808`, expected u32 at line 1 column "
       "60"},
      {R"("temperature":1e39)", ""},
      {R"("x":1e309)", "x: number out of range at line 1 column 36"},
      {R"("x":-1e309)", "x: number out of range at line 1 column 37"},
      {R"("x":1e-400)", ""},
      {R"("x":0e999999999999)", ""},
      {R"("x":1e999999999999)", "x: number out of range at line 1 column 43"},
      {R"("x":1e-999999999999)", ""},
      {R"("temperature":1.5e999)", "temperature: number out of range at line 1 column 48"},
  };
  for (const auto& c : cases) {
    auto result = chat_request_from_json(prefix + c.member + "}");
    if (c.text.empty()) {
      // The streamed message is built only when the expectation fails, so error() is read only on
      // a result that did fail.
      EXPECT_TRUE(result.ok()) << c.member << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result.ok()) << c.member;
      EXPECT_EQ(result.error().text(), c.text);
    }
  }
}

TEST(ChatRequestRead, TwoMebibytesOfDigits) {
  const std::string prefix = R"({"model":"m","messages":[],"x":)";
  // This makes two mebibytes of 7s, one integer far past the range of a double.
  std::string digits(2 * 1024 * 1024, '7');
  auto huge = chat_request_from_json(prefix + digits + "}");
  ASSERT_FALSE(huge.ok());
  // The failure is placed on the last digit: the prefix length plus all 2097152 digits.
  EXPECT_EQ(huge.error().text(), "x: number out of range at line 1 column " +
                                     std::to_string(prefix.size() + digits.size()));

  // A fraction with two mebibytes of zeros before its 1 reads as zero, and the extra member x is
  // written back as 0.0.
  auto tiny = chat_request_from_json(prefix + "0." + std::string(2 * 1024 * 1024, '0') + "1}");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(chat_request_to_json(*tiny), R"({"model":"m","messages":[],"x":0.0})");

  // A fraction of two mebibytes of digits is rounded to a double, and the writer spells it with 17
  // significant digits.
  auto long_fraction = chat_request_from_json(prefix + "1." + digits + "}");
  ASSERT_TRUE(long_fraction.ok());
  EXPECT_EQ(chat_request_to_json(*long_fraction),
            R"({"model":"m","messages":[],"x":1.7777777777777777})");
}

// Every prefix of a body that touches every record fails with one failure whose
// position lies within the bytes given.
TEST(ChatRequestRead, EveryTruncationFailsWithinTheBody) {
  // One line packs most forms: a text part and a list-form image part, an object role, tool calls,
  // stream_options with an extra member, a tool with parameters, an object tool_choice, a stop
  // list and an extra top-level member.
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a\"b"},)"
      R"(["image_url",{"url":"u","detail":null}]],"name":"n","x":[1.5e3,-2,{"k":null}]},)"
      R"({"role":{"assistant":null},"content":"c","tool_calls":[{"id":"i","type":"function",)"
      R"("function":{"name":"f","arguments":"{}"}}]}],"temperature":0.5,"max_tokens":7,)"
      R"("stream":true,"stream_options":{"include_usage":false,"s":[1,"\u00e9"]},"tools":[)"
      R"({"type":"function","function":{"name":"f","description":"d","parameters":{"a":[]}}}],)"
      R"("tool_choice":{"type":"function","function":{"name":"f"}},"stop":["x"],"u":"v"})";
  ASSERT_TRUE(chat_request_from_json(body).ok());
  for (size_t n = 0; n < body.size(); ++n) {
    auto result = chat_request_from_json(std::string_view(body.data(), n));
    ASSERT_FALSE(result.ok()) << n;
    EXPECT_EQ(result.error().line, 1u);
    EXPECT_LE(result.error().column, n) << n;
    EXPECT_FALSE(result.error().message.empty());
  }
}

TEST(ChatRequestRead, TextAfterTheRequestObjectIsNotRead) {
  // Reading stops after the request object's closing brace. What follows is not read, whether it
  // is a second object, invalid UTF-8 or unmatched brackets.
  for (const char* tail : {"", "{", " {\"model\":5}", "garbage", "\xff\xfe", "]]]"}) {
    auto result = chat_request_from_json(std::string(R"({"model":"m","messages":[]})") + tail);
    ASSERT_TRUE(result.ok()) << tail;
    EXPECT_EQ(result->model, "m");
  }
}

TEST(ChatRequestRead, ReadsEveryField) {
  // Records may also come as lists of their fields in order: a tool call as [id, type, function],
  // stream_options as [true], a tool as [type, function]. A part's type may be given as a number;
  // here 1 picks the image form.
  auto result = chat_request_from_json(
      R"({"model":"m","messages":[{"role":"assistant","content":"x","name":"n",)"
      R"("tool_call_id":"t","tool_calls":[["c","function",["f","{}"]]],"z":[1]},)"
      R"({"role":"user","content":[["text","hi"],{"type":1,"image_url":["u",null]},)"
      R"({"type":"image_url","image_url":{"url":"v","detail":"low","w":1}}]}],)"
      R"("temperature":1,"top_p":0.25,"max_tokens":9,"stream":false,"stream_options":[true],)"
      R"("tools":[["function",["g","d",{"b":1,"a":2}]]],"tool_choice":"auto","stop":[],"k":-5})");
  ASSERT_TRUE(result.ok()) << result.error().text();
  const auto& r = *result;
  EXPECT_EQ(r.model, "m");
  ASSERT_EQ(r.messages.size(), 2u);
  const auto& a = r.messages[0];
  EXPECT_EQ(a.role, Role::Assistant);
  EXPECT_EQ(a.content, MessageContent::plain("x"));
  EXPECT_EQ(a.name, "n");
  EXPECT_EQ(a.tool_call_id, "t");
  ASSERT_TRUE(a.tool_calls.has_value());
  EXPECT_EQ(*a.tool_calls, (std::vector<ToolCall>{{"c", "function", {"f", "{}"}}}));
  // Members that a record does not declare are kept in its extra map and written back in the order
  // they were read.
  EXPECT_EQ(to_json(a.extra), R"({"z":[1]})");
  const auto* parts = r.messages[1].content.if_parts();
  ASSERT_NE(parts, nullptr);
  EXPECT_EQ(*parts, (std::vector<ContentPart>{ContentPart::text("hi"),
                                              ContentPart::image({"u", std::nullopt}),
                                              ContentPart::image({"v", "low", {{"w", 1}}})}));
  EXPECT_EQ(r.temperature, 1.0f);
  EXPECT_EQ(r.top_p, 0.25f);
  EXPECT_EQ(r.max_tokens, 9u);
  EXPECT_EQ(r.stream, false);
  EXPECT_EQ(r.stream_options, StreamOptions{true});
  ASSERT_TRUE(r.tools.has_value());
  ASSERT_EQ(r.tools->size(), 1u);
  ASSERT_TRUE((*r.tools)[0].function.parameters.has_value());
  // Parameters keep their keys in input order, b before a, with no sorting.
  EXPECT_EQ(to_json(*(*r.tools)[0].function.parameters), R"({"b":1,"a":2})");
  EXPECT_EQ(r.tool_choice, ToolChoice::mode("auto"));
  // An empty stop list stays an empty list; it is not read as absent.
  EXPECT_EQ(r.stop, StopSequences(std::vector<std::string>{}));
  EXPECT_EQ(to_json(r.extra), R"({"k":-5})");
}

TEST(ChatMessageRead, FailurePathsStartBelowTheMessage) {
  // When a message is read on its own, paths start at its own members: content rather than
  // messages[0].content.
  auto ok = chat_message_from_json(R"({"role":{"assistant":null},"content":"x"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->role, Role::Assistant);
  auto bad = chat_message_from_json(R"({"role":"user","content":5})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "content: data did not match any variant of untagged enum MessageContent at line 1 "
            "column 27");
}

// Either-form values: each content or tool choice below is read whole (its own
// syntax failures win, with the path inside it) and then either fits a form,
// shown by how it is written back, or fails with the type's one text.
TEST(ChatRequestRead, EitherFormValuesAreMatchedAfterTheWholeValueIsRead) {
  struct Case {
    std::string value;
    std::string result;  // the written record, or the failure text
  };
  const std::string content_head = R"({"role":"user","content":)";
  // The head is 25 bytes, so [0,0,0] and its trailing space fill bytes 26 to 33. That mismatch is
  // reported at 34, the closing brace that follows.
  const Case contents[] = {
      {R"([])", R"({"role":"user","content":[]})"},
      {R"([{"text":"a","type":"text"}])",
       R"({"role":"user","content":[{"type":"text","text":"a"}]})"},
      {R"([{"type":0,"text":"a","x":{"y":[1,{}]}},["image_url",["u",null]]])",
       R"({"role":"user","content":[{"type":"text","text":"a","x":{"y":[1,{}]}},{"type":"image_url","image_url":{"url":"u"}}]})"},
      {R"([{"type":"image_url","image_url":{"detail":"d","url":"u","w":[]},"text":1,"text":2}])",
       R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u","detail":"d","w":[]},"text":2}]})"},
      {R"([[1,{"url":"u","detail":null}]])",
       R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]})"},
      {R"([{"type":"text","type":"text","text":"a"}])",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "68"},
      {R"([{"type":"text","text":"a","text":"b"}])",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "65"},
      {R"([{"type":2,"text":"a"}])",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "49"},
      {R"([{"type":0.0,"text":"a"}])",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "51"},
      {R"([{"type":"text","text":5}])",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "52"},
      {R"([{"text":"a"}])",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "40"},
      {R"([["text","a","b"]])",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "44"},
      {R"([["text"]])",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "36"},
      {R"([{"type":"image_url","image_url":["u"]}])",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "66"},
      {R"([{"type":"image_url","image_url":["u",null,null]}])",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "76"},
      {R"([{"type":"image_url","image_url":{"url":"u","url":"v"}}])",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "82"},
      {R"([{"type":"image_url","image_url":{"detail":"d"}}])",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "75"},
      {R"([{"type":"image_url","image_url":{"url":"u","detail":5}}])",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "83"},
      {R"([{"type":"image_url","image_url":{"url":"u"},"image_url":{"url":"v"}}])",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "96"},
      {R"({"type":"text","text":"a"})",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "52"},
      {R"([0,0,0] )",
       "content: data did not match any variant of untagged enum MessageContent at line 1 column "
       "34"},
      {R"([5,{"type":"text","text":tru}])", "content[1].text: expected ident at line 1 column 54"},
      {R"([{"type":"text","text":"a"},[1e999]])",
       "content[1][0]: number out of range at line 1 column 59"},
      {"[{\"type\":\"text\",\"text\":\"a\",\"x\":\"\x01\"}]",
       "content[0].x: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 58"},
      {R"([{"type":"text","text":"a"},{"b":1,}])",
       "content[1].?: trailing comma at line 1 column 61"},
      {R"([{"type":"text","text":"a"})", "content: expected `,` or `]` at line 1 column 53"},
  };
  // The rows show that the writer puts type first and known fields before extra ones, and drops a
  // null detail. A repeated member that is not a field of the part keeps its last value, but a
  // repeated type, text, url or image_url makes the part match nothing. A numeric type of 0 or 1
  // picks text or image_url; 2 or 0.0 picks neither.
  for (const auto& c : contents) {
    auto message = chat_message_from_json(content_head + c.value + "}");
    // Comparing one string against either the written record or the failure text lets a row that
    // reads when it should fail, or the reverse, show what came out instead.
    EXPECT_EQ(message.ok() ? chat_message_to_json(*message) : message.error().text(), c.result)
        << c.value;
  }

  const std::string choice_head = R"({"model":"m","messages":[],"tool_choice":)";
  // A null tool_choice reads as absent and is not written back. The object form keeps extra
  // members at both levels, moving type first and name before x. The list form needs exactly a
  // type and a one-element function.
  const Case choices[] = {
      {R"(null)", R"({"model":"m","messages":[]})"},
      {R"({"type":"function","function":{"name":"f"}})",
       R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {R"(["function",["f"]])",
       R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {R"({"function":{"x":1,"name":"f"},"y":[],"type":"function"})",
       R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f","x":1},"y":[]}})"},
      {R"({"type":"function"})",
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "61"},
      {R"({"function":{"name":"f"}})",
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "67"},
      {R"({"type":"function","function":{"name":"f"},"type":"x"})",
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "96"},
      {R"({"type":"function","function":{}})",
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "75"},
      {R"({"type":"function","function":{"name":"f","name":"g"}})",
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "96"},
      {R"(["function",["f","g"]])",
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "64"},
      {R"(["function"])",
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "54"},
      {R"({"type":1,"function":{"name":"f"}})",
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "76"},
      {R"({"type":"function","function":"f"})",
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "76"},
      {R"([0,0,0])",
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "49"},
      {R"(true)",
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "46"},
      {R"({"type":"function","function":{"name":"f"},"x":nul})",
       "tool_choice.x: expected ident at line 1 column 92"},
      {R"({"type":"function","function":{"name":"f"},"x":[01]})",
       "tool_choice.x[0]: invalid number at line 1 column 91"},
  };
  // Syntax failures inside the value, such as nul or 01 under x, take precedence over the mismatch
  // and carry a path into the value.
  for (const auto& c : choices) {
    auto request = chat_request_from_json(choice_head + c.value + "}");
    EXPECT_EQ(request.ok() ? chat_request_to_json(*request) : request.error().text(), c.result)
        << c.value;
  }
}

}  // namespace
}  // namespace tollmark
