/*
 * Tests that chat requests parsed by chat_request_from_json are written back by
 * chat_request_to_json in a fixed shape. Declared keys come first in a set order, then undeclared
 * keys in the order they were read. Nulls on declared keys are dropped, and positional array forms
 * are expanded into objects. Numbers and string escapes are written in one canonical form. Other
 * tests check that a second read and write changes nothing, that long texts with escapes at any
 * offset survive, and that the clone_* helpers give copies whose later edits never reach the
 * source.
 */
#include <gtest/gtest.h>

#include <string>

#include "chat_types/chat_types.h"
#include "json/json_writer.h"

namespace tollmark {
namespace {

// One table row: the JSON body fed to the reader, and the exact bytes the writer must produce from
// it.
struct WriteCase {
  std::string body;
  std::string written;
};

// On a parse failure the body and the error text are reported, and an empty string is returned, so
// the caller's comparison fails as well instead of dereferencing a failed result.
std::string rewrite(const std::string& body) {
  auto request = chat_request_from_json(body);
  EXPECT_TRUE(request.ok()) << body << ": " << request.error().text();
  return request.ok() ? chat_request_to_json(*request) : std::string();
}

// Across the cases, declared keys come out in a fixed order (model, messages, temperature, top_p,
// max_tokens, stream, stop, user, and so on), whatever order the body used. Undeclared keys
// follow, with their nested values kept as read.
TEST(ChatRequestWrite, WritesDeclaredKeysInOrderThenTheKeptOnes) {
  // Opening of a body with the messages array still open: each case appends messages or closes it
  // with "]" and adds further keys.
  const std::string m = R"({"model":"m","messages":[)";
  // The float cases show temperature and top_p held at single precision: 0.123456789 comes back as
  // 0.12345679, and 1e39, which is past the float range, comes back as null. Integers up to
  // 12345678901234567890 are kept exactly; one more digit turns the value into the double
  // 1.2345678901234568e+20.
  const WriteCase cases[] = {
      {R"({"model":"m","messages":[]})", R"({"model":"m","messages":[]})"},
      {R"({"stop":["\n"], "model":"m", "user":"u1", "messages":[], "temperature":0.50, "stream":false})",
       R"({"model":"m","messages":[],"temperature":0.5,"stream":false,"stop":["\n"],"user":"u1"})"},
      // Key matching is exact: a capitalised key is an undeclared one.
      {R"({"Model":"m","model":"n","messages":[]})", R"({"model":"n","messages":[],"Model":"m"})"},
      {m + R"(],"stream_options":[true]})",
       R"({"model":"m","messages":[],"stream_options":{"include_usage":true}})"},
      {m + R"(],"stream_options":{"x":1,"include_usage":false}})",
       R"({"model":"m","messages":[],"stream_options":{"include_usage":false,"x":1}})"},
      {m + R"(],"stream_options":[null]})", R"({"model":"m","messages":[],"stream_options":{}})"},
      {m + R"(],"temperature":null,"tool_choice":null,"stream":null,"top_p":null,"stop":null})",
       R"({"model":"m","messages":[]})"},
      {m + R"(],"max_tokens":0,"temperature":-1,"top_p":7})",
       R"({"model":"m","messages":[],"temperature":-1.0,"top_p":7.0,"max_tokens":0})"},
      {m + R"(],"n":12345678901234567890})",
       R"({"model":"m","messages":[],"n":12345678901234567890})"},
      {m + R"(],"n":123456789012345678901})",
       R"({"model":"m","messages":[],"n":1.2345678901234568e+20})"},
      // Kept keys come back in the body's order at every depth; a key given
      // twice keeps its first place and its later value.
      {m + R"(],"n":-0,"i":-9223372036854775808})",
       R"({"model":"m","messages":[],"n":-0.0,"i":-9223372036854775808})"},
      {m + R"(],"x":{"b":1,"a":[1.50,2E2],"b":{"d":null,"c":true}}})",
       R"({"model":"m","messages":[],"x":{"b":{"d":null,"c":true},"a":[1.5,200.0]}})"},
      {m + R"(],"z":1,"a":2,"z":3})", R"({"model":"m","messages":[],"z":3,"a":2})"},
      {m + R"(],"x":1,"x":2})", R"({"model":"m","messages":[],"x":2})"},
      {m + R"(],"temperature":0.7})", R"({"model":"m","messages":[],"temperature":0.7})"},
      {m + R"(],"temperature":0.123456789})",
       R"({"model":"m","messages":[],"temperature":0.12345679})"},
      {m + R"(],"temperature":1})", R"({"model":"m","messages":[],"temperature":1.0})"},
      {m + R"(],"temperature":1e39})", R"({"model":"m","messages":[],"temperature":null})"},
      {m + R"(],"temperature":1e-7,"top_p":3.4028235e38})",
       R"({"model":"m","messages":[],"temperature":1e-7,"top_p":3.4028235e+38})"},
      {"{\"model\":\"\xc3\xa9\\/\\t\",\"messages\":[]}",
       "{\"model\":\"\xc3\xa9/\\t\",\"messages\":[]}"},
      {m + R"(],"model2":"\u0001\u001f\b\f\r\"\\\u00e9\ud83d\ude00"})",
       "{\"model\":\"m\",\"messages\":[],\"model2\":\"\\u0001\\u001f\\b\\f\\r\\\"\\\\\xc3\xa9"
       "\xf0\x9f\x98\x80\"}"},
      // Tools and the tool choice.
      {m + R"(],"tool_choice":"auto"})", R"({"model":"m","messages":[],"tool_choice":"auto"})"},
      {m + R"(],"tool_choice":{"function":{"y":2,"name":"f"},"x":1,"type":"function"}})",
       R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f","y":2},"x":1}})"},
      {m + R"(],"tool_choice":["function",["f"]]})",
       R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {m + R"(],"tools":[]})", R"({"model":"m","messages":[],"tools":[]})"},
      {m + R"(],"tools":[{"function":{"strict":true,"parameters":{"type":"object","properties":{},"required":[]},"description":"d","name":"f"},"type":"function"}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
       R"("description":"d","parameters":{"type":"object","properties":{},"required":[]},"strict":true}}]})"},
      {m + R"(],"tools":[["function",["f","d",null]]]})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
       R"("description":"d","parameters":null}}]})"},
      // Messages.
      {m + R"({"role":"user","content":"hi","foo":[1],"name":null}]})",
       R"({"model":"m","messages":[{"role":"user","content":"hi","foo":[1]}]})"},
      {m + R"({"role":{"assistant":null},"content":"x"}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":"x"}]})"},
      {m + R"({"role":"system","content":[]}]})",
       R"({"model":"m","messages":[{"role":"system","content":[]}]})"},
      {m + R"({"role":"user","content":[{"cache_control":{"type":"ephemeral"},"text":"a","type":"text"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}]}]})"},
      {m + R"({"role":"user","content":[["text","hi"],[1,["u","high"]],{"image_url":{"url":"v"},"type":"image_url"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"},)"
       R"({"type":"image_url","image_url":{"url":"u","detail":"high"}},)"
       R"({"type":"image_url","image_url":{"url":"v"}}]}]})"},
      {m + R"({"tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"f"},"type":"function","id":"c1","x":0}],"content":"","role":"assistant","tool_call_id":"t","name":"n"}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":"","name":"n","tool_call_id":"t",)"
       R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"},"x":0}]}]})"},
  };
  // The body is streamed on failure so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.body), c.written) << c.body;
}

// What the client libraries send goes out as it came: each body here is written
// back byte for byte.
TEST(ChatRequestWrite, WhatClientsSendIsWrittenBackUnchanged) {
  // Same open prefix as in the previous test; the bodies below are already in the writer's
  // canonical order.
  const std::string m = R"({"model":"m","messages":[)";
  // One canonical assistant tool call, spliced into several bodies.
  const std::string call =
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}])";
  // Each body must survive unchanged, so every declared key here sits in its canonical place and
  // every undeclared key sits after the declared ones. That covers null or absent assistant
  // content, extra part types, tool fields, stream_options keys, and schemas whose property order
  // matters to the model.
  const std::string bodies[] = {
      // A tool follow-up: the assistant's content null or left out, beside its calls.
      m + R"({"role":"user","content":"hi"},{"role":"assistant","content":null,)" + call +
          R"(},{"role":"tool","content":"42","tool_call_id":"c1"}]})",
      m + R"({"role":"assistant",)" + call + R"(}]})",
      m + R"({"role":"assistant","content":null}]})",
      m + R"({"role":"assistant"}]})",
      m + R"({"role":"developer","content":"be brief"},{"role":"user","content":"hi"}]})",
      m + R"({"role":"developer","content":[{"type":"text","text":"x"}]}]})",
      // Parts of other types, and keys of a part that it does not name.
      m + R"({"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AA==","format":"wav"}},)"
          R"({"type":"file","file":{"file_id":"f1"}},{"text":"b","type":"refusal"}]}]})",
      m + R"({"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},)"
          R"({"type":"image_url","image_url":{"url":"u","detail":"low","x":1},"y":[2]}]}]})",
      // A tool's description and parameters may be left out; undeclared keys stay.
      m + R"(],"tools":[{"type":"function","function":{"name":"f"}}]})",
      m + R"(],"tools":[{"type":"function","function":{"name":"f","parameters":null}}]})",
      m + R"(],"tools":[{"type":"function","function":{"name":"f","description":"d",)"
          R"("parameters":{"type":"object"},"strict":true},"x-vendor":{"a":1}}]})",
      m + R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
          R"("function":{"name":"f","arguments":"{}","x":1},"index":0}]}]})",
      m + R"(],"tool_choice":{"type":"function","function":{"name":"f","x":1},"y":2}})",
      // Stream options without include_usage, and their other keys.
      m + R"(],"stream":true,"stream_options":{}})",
      m + R"(],"stream":true,"stream_options":{"include_obfuscation":false}})",
      m + R"(],"stream":true,"stream_options":{"include_usage":true,"include_obfuscation":false}})",
      // A structured-output schema: the model answers in the order of its
      // properties, at every depth.
      m + R"(],"response_format":{"type":"json_schema","json_schema":{"name":"r","strict":true,)"
          R"("schema":{"type":"object","properties":{"reasoning":{"type":"string"},)"
          R"("answer":{"type":"object","properties":{"z":{"type":"number"},"a":{"type":"string"}}}},)"
          R"("required":["reasoning","answer"],"additionalProperties":false}}}})",
      m + R"(],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object",)"
          R"("properties":{"query":{"type":"string"},"limit":{"type":"integer"}},)"
          R"("required":["query"]},"strict":true}}],"user":"u","metadata":{"z":"1","a":"2"}})",
      m + R"({"role":"user","content":"hi","z_note":1,"a_note":2}]})",
      m + R"(],"stop":"END"})",
      m + R"(],"stop":["a","b"]})",
      m + R"(],"stop":""})",
  };
  // An exact byte match covers key order, escapes and number forms at once.
  for (const auto& body : bodies) EXPECT_EQ(rewrite(body), body);

  // The role of a content left null may come after it.
  EXPECT_EQ(rewrite(m + R"({"content":null,"role":{"assistant":null}}]})"),
            m + R"({"role":"assistant","content":null}]})");
}

// Reads, writes and reads again. The two records must be equal and the second write must match the
// first, so one pass already reaches a fixed point, even for values such as 1e300, -0.0 and
// 1.5e-300.
TEST(ChatRequestWrite, ReadWriteReadGivesTheSameRecordAndBytes) {
  // The first body mixes every message role, parts, tool calls, tools, tool_choice, stop and
  // undeclared keys, so one round trip covers most of the record.
  const std::string bodies[] = {
      R"({"model":"gpt","messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":[{"type":"text","text":"see"},)"
      R"({"type":"image_url","image_url":{"url":"data:x","detail":"low"}}],"cache":{"t":"e"}},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function",)"
      R"("function":{"name":"ls","arguments":"{\"p\":\"/\"}"}}]},)"
      R"({"role":"tool","content":"a\nb","tool_call_id":"1"}],"temperature":0.2,"top_p":0.95,)"
      R"("max_tokens":4096,"stream":true,"stream_options":{"include_usage":true},)"
      R"("tools":[{"type":"function","function":{"name":"ls","description":"list",)"
      R"("parameters":{"type":"object","properties":{"p":{"type":"string"}}}}}],)"
      R"("tool_choice":{"type":"function","function":{"name":"ls"}},"stop":["\n\n"],)"
      R"("user":"u","seed":-3,"logit_bias":{"50256":-100.5},"n":1e300})",
      R"({"model":"m","messages":[],"tool_choice":"none","x":[[],{},"",0,-0.0,1.5e-300]})",
  };
  // Each body is checked on its own; ASSERT ends the test at the first parse failure, since the
  // dereferences after it would be invalid.
  for (const auto& body : bodies) {
    auto first = chat_request_from_json(body);
    ASSERT_TRUE(first.ok()) << first.error().text();
    std::string written = chat_request_to_json(*first);
    auto second = chat_request_from_json(written);
    ASSERT_TRUE(second.ok()) << second.error().text();
    // The records are compared too, not just the bytes, so a value the writer changed but the
    // reader then normalised back would still be caught.
    EXPECT_EQ(*second, *first);
    // The second write repeating the first write's bytes is the fixed-point check.
    EXPECT_EQ(chat_request_to_json(*second), written);
  }
}

// Long texts go through the block-at-a-time paths of the reader and the writer;
// escapes land at every offset of a block and at the block ends.
TEST(ChatRequestWrite, LongTextsWithEscapesEverywhereComeBackUnchanged) {
  // Pieces chosen to need escaping (quote, backslash, newline, tab, low control bytes), to be
  // optional to escape (slash), to be multibyte UTF-8, or to be plain runs; the 16-byte run shifts
  // later escapes across block edges.
  const std::string pieces[] = {"\"",
                                "\\",
                                "\n",
                                "\t",
                                "\x01",
                                "\x1f",
                                "/",
                                "\xc3\xa9",
                                "\xf0\x9f\x98\x80",
                                "abc",
                                "0123456789abcdef",
                                " "};
  // Fixed seed, so every run builds the same 300 texts and a failing round number can be replayed.
  uint64_t state = 12345;
  // Lengths cycle through 0 to 69; the last piece may overshoot the target by a few bytes, which
  // only adds variety.
  for (size_t round = 0; round < 300; ++round) {
    std::string text;
    size_t length = round % 70;
    while (text.size() < length) {
      // 64-bit linear congruential step; unsigned overflow wraps modulo 2^64, which is well
      // defined.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // Takes the high bits, because the low bits of this generator repeat with short periods. The
      // modulo picks one of the 12 pieces.
      text += pieces[(state >> 33) % (sizeof pieces / sizeof *pieces)];
    }
    // Built directly rather than parsed, so the writer sees the raw text with no reader
    // normalisation in between.
    ChatCompletionRequest request;
    request.model = text;
    // Aggregate order: role, content, then four members left empty.
    request.messages.push_back(
        ChatMessage{Role::User, MessageContent::plain(text), {}, {}, {}, {}});
    std::string written = chat_request_to_json(request);
    // No written byte may fall below 0x20, so every control character must have been escaped. The
    // cast to unsigned char keeps UTF-8 bytes of 0x80 and above from reading as negative.
    for (char c : written) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << round;
    auto back = chat_request_from_json(written);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // The model string and the plain message content go through the same escape paths and must
    // both come back exactly.
    EXPECT_EQ(back->model, text);
    EXPECT_EQ(*back->messages[0].content.if_plain(), text);
  }
}

// The single-message writer uses the same order as inside a request: role, content, tool_call_id,
// then extra keys.
TEST(ChatMessageWrite, WritesOneMessage) {
  ChatMessage message;
  message.role = Role::Tool;
  message.content = MessageContent::plain("out");
  message.tool_call_id = "c";
  // Extra holds undeclared keys; they are written after the declared ones.
  message.extra.set("z", JsonArray{1, "a"});
  EXPECT_EQ(chat_message_to_json(message),
            R"({"role":"tool","content":"out","tool_call_id":"c","z":[1,"a"]})");
}

// A request with nested storage in every cloneable place (content parts, tool calls, message
// extra, tool parameters, the stop list), so the copy tests can edit each one.
ChatCompletionRequest sample_request() {
  auto request = chat_request_from_json(
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"}],)"
      R"("tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}],)"
      R"("k":{"v":1}}],"tools":[{"type":"function","function":{"name":"f","description":"d",)"
      R"("parameters":{"p":[1]}}}],"tool_choice":"auto","stop":["s"],"user":"u"})");
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(request.ok());
  // Moves the record out of the result rather than copying it.
  return std::move(request).value();
}

// The copy is edited at every depth; if the source's serialisation is unchanged afterwards, no
// storage is shared.
TEST(ChatCopies, ACopiedRequestSharesNothingWithItsSource) {
  const ChatCompletionRequest source = sample_request();
  const std::string before = chat_request_to_json(source);

  // The clone must first compare equal, so the edits below are the only difference.
  ChatCompletionRequest copy = clone_chat_request(source);
  EXPECT_EQ(copy, source);
  copy.model = "other";
  copy.messages = {ChatMessage{Role::System, MessageContent::plain("s"), {}, {}, {}, {}}};
  copy.extra.set("user", "changed");
  (*copy.tools)[0].function.parameters->as_object().set("p", nullptr);
  copy.tool_choice = ToolChoice::mode("none");
  // stop holds the list alternative here because sample_request gave a list; std::get would throw
  // on the other alternative.
  std::get<std::vector<std::string>>(*copy.stop).push_back("t");
  // The snapshot taken before cloning must still match byte for byte.
  EXPECT_EQ(chat_request_to_json(source), before);
}

// Checks the per-message, per-part and per-call clone helpers against the same source.
TEST(ChatCopies, ACopiedMessageOwnsItsPartsCallsAndExtra) {
  const ChatCompletionRequest source = sample_request();
  const std::string before = chat_request_to_json(source);

  std::vector<ChatMessage> messages = clone_messages(source.messages);
  ChatMessage message = clone_chat_message(source.messages[0]);
  // Both clone paths get identical deep edits: a replaced part, changed arguments, and a nested
  // extra value.
  for (ChatMessage* m : {&messages[0], &message}) {
    std::get<std::vector<ContentPart>>(m->content.value)[0] = ContentPart::text("changed");
    (*m->tool_calls)[0].function.arguments = "[]";
    m->extra.find("k")->as_object().set("v", 2);
  }
  // The source message has one text part, so a size of 2 after the push shows the clone started
  // from the source's contents.
  std::vector<ContentPart> parts = clone_content_parts(*source.messages[0].content.if_parts());
  parts.push_back(ContentPart::image({"u", std::nullopt}));
  // Renaming the cloned call must leave the source's id "1" in place; the snapshot comparison
  // below confirms it.
  std::vector<ToolCall> calls = clone_tool_calls(*source.messages[0].tool_calls);
  calls[0].id = "2";
  // One comparison covers every edit made above, since any shared storage would alter the source's
  // bytes.
  EXPECT_EQ(chat_request_to_json(source), before);
  EXPECT_EQ(parts.size(), 2u);
  EXPECT_EQ(calls[0].id, "2");
}

}  // namespace
}  // namespace tollmark
