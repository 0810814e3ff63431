/*
 * Checks trim_messages and collect_system_messages with table cases built from role and size
 * specs. build turns each Spec into a message whose text has that many bytes and whose extra "tag"
 * holds its input index. describe prints role#tag, so a failing case first shows which messages
 * survived, before the full equality check. The cases pin the rules. System and developer messages
 * are all kept and moved to the front in their order. Every other message costs its text bytes
 * plus 200 against twice the budget, less the system text. The newest messages are taken back to
 * the first that does not fit, and the kept run begins at its first user message.
 */
#include "pipeline/trim.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pipeline/intent.h"

namespace tollmark {
namespace {

// The largest budget shows that doubling it saturates instead of wrapping to a small limit.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A message whose text is `size` bytes, tagged with its position so that two
// messages of one role and size still compare unequal.
// A size that stands for a message without content: "content":null.
constexpr size_t kNoContent = std::numeric_limits<size_t>::max();

// Every optional field is left empty, so messages differ only in their text (or null content) and
// their tag. The tag lives in extra, which adds nothing to the cost.
ChatMessage sized(Role role, size_t size, int tag) {
  ChatMessage m{
      role,
      size == kNoContent ? MessageContent::null() : MessageContent::plain(std::string(size, 'x')),
      {},
      {},
      {},
      {}};
  m.extra["tag"] = JsonValue(tag);
  return m;
}

struct Spec {
  Role role;
  size_t size;
};

// Tags equal the index into specs, which is how TrimCase::kept names the expected messages.
std::vector<ChatMessage> build(const std::vector<Spec>& specs) {
  std::vector<ChatMessage> messages;
  for (size_t i = 0; i < specs.size(); ++i) {
    messages.push_back(sized(specs[i].role, specs[i].size, static_cast<int>(i)));
  }
  return messages;
}

// An untagged message prints as role#?. Only role and tag are shown, so an equal description still
// needs the full comparison after it.
std::string describe(const std::vector<ChatMessage>& messages) {
  std::string out;
  for (const ChatMessage& m : messages) {
    const JsonValue* tag = m.extra.find("tag");
    out += std::string(role_name(m.role)) + "#" +
           (tag != nullptr ? std::to_string(tag->as_unsigned()) : "?") + " ";
  }
  return out;
}

// One-letter role aliases keep each case of the table on one line.
constexpr Role S = Role::System;
constexpr Role U = Role::User;
constexpr Role A = Role::Assistant;
constexpr Role T = Role::Tool;
constexpr Role D = Role::Developer;

struct TrimCase {
  std::string name;
  std::vector<Spec> input;
  uint64_t budget;
  std::vector<size_t> kept;  // indices into the input, in result order
};

TEST(TrimMessages, KeepsSystemMessagesAndTheNewestTailThatFits) {
  // Worked example for "kept run starts at its first user message": budget 500 gives a limit of
  // 1000. From the newest, A10, U10, T10 and A10 cost 210 each, 840 in all. U5000 would add 5200,
  // so the walk stops there. The run at indices 1..4 is then cut to start at the user message at
  // index 3.
  const TrimCase cases[] = {
      // Cost is text bytes + 200 against 2 x budget; equal to the limit fits.
      {"exact fit", {{U, 100}}, 150, {0}},
      {"one byte over", {{U, 101}}, 150, {}},
      {"exact fit after the system text", {{S, 100}, {U, 0}}, 150, {0, 1}},
      {"one byte over after the system text", {{S, 100}, {U, 1}}, 150, {0}},
      {"budget 0 keeps only system messages", {{S, 10}, {U, 0}}, 0, {0}},
      {"budget 0 without system messages", {{U, 0}}, 0, {}},
      {"an empty text still costs 200", {{U, 0}, {U, 0}}, 100, {1}},
      {"short conversation unchanged", {{S, 5}, {U, 5}, {A, 5}, {U, 5}}, 6144, {0, 1, 2, 3}},
      {"system messages move to the front", {{U, 5}, {S, 5}, {U, 5}}, 6144, {1, 0, 2}},
      {"system messages do not end the walk",
       {{U, 5}, {S, 5}, {A, 5}, {S, 5}, {U, 5}},
       6144,
       {1, 3, 0, 2, 4}},
      {"newest assistant fits, its user does not", {{U, 1000}, {A, 10}}, 200, {}},
      {"same with a system message", {{S, 10}, {U, 1000}, {A, 10}}, 200, {0}},
      {"newest tool fits, its user does not", {{U, 1000}, {T, 10}}, 200, {}},
      {"kept run starts at its first user message",
       {{U, 5000}, {A, 10}, {T, 10}, {U, 10}, {A, 10}},
       500,
       {3, 4}},
      {"system then a user message too large", {{S, 10}, {U, 100000}}, 6144, {0}},
      {"system text over twice the budget", {{S, 300}, {U, 1}, {S, 300}}, 250, {0, 2}},
      {"system text exactly twice the budget", {{S, 250}, {U, 0}, {S, 250}}, 250, {0, 2}},
      {"no older shorter message after one that does not fit",
       {{U, 10}, {U, 1000}, {U, 10}},
       300,
       {2}},
      // Developer messages are system messages here: kept, in their order
      // among the system ones, and their text counts against the limit.
      {"developer and system messages move to the front together",
       {{U, 5}, {D, 5}, {A, 5}, {S, 5}, {U, 5}},
       6144,
       {1, 3, 0, 2, 4}},
      {"developer text counts against the limit", {{D, 100}, {U, 1}}, 150, {0}},
      {"developer text over twice the budget", {{D, 300}, {U, 1}}, 100, {0}},
      // A message without content has no text: it costs 200.
      {"tool turn without content fits exactly", {{U, 0}, {A, kNoContent}, {T, 0}}, 300, {0, 1, 2}},
      {"tool turn without content one byte over", {{U, 1}, {A, kNoContent}, {T, 0}}, 300, {}},
      // 2 x 6144 = 12288, less 1000 of system text: 11288.
      {"three long turns", {{S, 1000}, {U, 5000}, {A, 5000}, {U, 5000}}, 6144, {0, 3}},
      // 2 x budget saturates instead of wrapping to a small limit.
      {"largest budget", {{S, 10}, {U, 100}, {A, 100}}, kMax, {0, 1, 2}},
      {"half the range", {{S, 10}, {U, 100}, {A, 100}}, kMax / 2 + 1, {0, 1, 2}},
      {"just below half the range", {{S, 10}, {U, 100}, {A, 100}}, kMax / 2, {0, 1, 2}},
  };
  // Expected messages are copies of the input ones, so an equal result also carries the same tags
  // and contents.
  for (const TrimCase& c : cases) {
    const std::vector<ChatMessage> input = build(c.input);
    std::vector<ChatMessage> want;
    for (size_t index : c.kept) want.push_back(input[index]);
    const std::vector<ChatMessage> got = trim_messages(input, c.budget);
    // The short description is compared first so a failure reads as a list of roles and tags, not
    // a dump of whole messages.
    EXPECT_EQ(describe(got), describe(want)) << c.name;
    EXPECT_EQ(got, want) << c.name;
  }
}

// Each pair of checks sits one step either side of the limit: budget 150 gives 300, while 149
// gives 298.
TEST(TrimMessages, SizeIsTheMessageTextInBytes) {
  // 50 + "\n" + 49 = 100 bytes of text; images, names, tool calls and extra
  // keys add nothing. With the 200 this is exactly 2 x 150.
  ChatMessage big{Role::User,
                  MessageContent::parts({ContentPart::text(std::string(50, 'a')),
                                         ContentPart::image({std::string(5000, 'u'), "high"}),
                                         ContentPart::text(std::string(49, 'b'))}),
                  std::string(1000, 'n'),
                  std::string(1000, 'i'),
                  std::vector<ToolCall>{{"c1", "function", {"f", std::string(1000, '{')}}},
                  {}};
  // 1000 bytes in extra still cost nothing, like the name, tool call id and tool call arguments
  // above.
  big.extra["pad"] = JsonValue(std::string(1000, 'p'));
  EXPECT_EQ(trim_messages({big}, 150), std::vector<ChatMessage>{big});
  EXPECT_TRUE(trim_messages({big}, 149).empty());

  // Multi-byte characters count by their UTF-8 bytes: 50 x 2 bytes.
  std::string greek;
  for (int i = 0; i < 50; ++i) greek += "\u03B1";
  const ChatMessage wide{Role::User, MessageContent::plain(greek), {}, {}, {}, {}};
  // 100 bytes plus 200 is exactly 2 x 150, so the message is kept, while 149 allows only 298.
  EXPECT_EQ(trim_messages({wide}, 150).size(), 1u);
  EXPECT_TRUE(trim_messages({wide}, 149).empty());

  // An image alone costs the bare 200.
  const ChatMessage picture{
      Role::User, MessageContent::parts({ContentPart::image({"data:x", std::nullopt})}), {}, {}, {},
      {}};
  // Budget 100 doubles to exactly the 200 an image-only message costs.
  EXPECT_EQ(trim_messages({picture}, 100).size(), 1u);
  EXPECT_TRUE(trim_messages({picture}, 99).empty());

  // System text is measured the same way, without the 200: 100 bytes here
  // leave 200 of the 300 for the user message.
  const ChatMessage system{
      Role::System,
      MessageContent::parts({ContentPart::text(std::string(60, 's')), ContentPart::image({"u", {}}),
                             ContentPart::text(std::string(39, 's'))}),
      {},
      {},
      {},
      {}};
  const ChatMessage empty_user{Role::User, MessageContent::plain(""), {}, {}, {}, {}};
  // At 149 the limit is 298 less the 100 bytes of system text, leaving 198. The 200-byte empty
  // user message is dropped while the system message stays.
  EXPECT_EQ(trim_messages({system, empty_user}, 150).size(), 2u);
  EXPECT_EQ(trim_messages({system, empty_user}, 149).size(), 1u);
}

// Fills every field: name, tool call id, tool calls, an image part and a nested object in extra.
// That lets a copy be checked field by field.
ChatMessage rich(Role role, std::string text) {
  ChatMessage m{role,
                MessageContent::parts({ContentPart::text(std::move(text)),
                                       ContentPart::image({"https://x.invalid/a.png", "low"})}),
                std::string("alice"),
                std::string("call-1"),
                std::vector<ToolCall>{{"c1", "function", {"lookup", "{\"q\":1}"}}},
                {}};
  m.extra["cache"] = JsonValue(JsonObject{{"type", JsonValue("ephemeral")}});
  return m;
}

TEST(TrimMessages, ResultIsAFullIndependentCopy) {
  const std::vector<ChatMessage> input = {rich(Role::User, "old"), rich(Role::System, "rules"),
                                          rich(Role::Assistant, "a"), rich(Role::User, "new")};
  const std::vector<ChatMessage> snapshot = input;

  // 6144 is ample for these short texts, so all four are kept and only the system message moves to
  // the front.
  std::vector<ChatMessage> got = trim_messages(input, 6144);
  ASSERT_EQ(got, (std::vector<ChatMessage>{input[1], input[0], input[2], input[3]}));

  // Writes through every nested part of each result message. If any of that storage were shared
  // with input, the comparison with snapshot would fail.
  for (ChatMessage& m : got) {
    auto& parts = std::get<std::vector<ContentPart>>(m.content.value);
    std::get<ContentPart::Text>(parts[0].value).text = "changed";
    std::get<ContentPart::ImageUrl>(parts[1].value).image_url.url = "changed";
    m.name->assign("changed");
    (*m.tool_calls)[0].function.arguments = "changed";
    m.extra["cache"].as_object()["type"] = JsonValue("changed");
  }
  EXPECT_EQ(input, snapshot);
}

TEST(CollectSystemMessages, CopiesEverySystemMessageInOrder) {
  const std::vector<ChatMessage> input = {
      rich(Role::User, "u"),        rich(Role::System, "first"), rich(Role::Assistant, "a"),
      rich(Role::System, "second"), rich(Role::Tool, "t"),       rich(Role::Developer, "third")};
  // Developer messages are collected with the system ones, in their input order.
  EXPECT_EQ(collect_system_messages(input),
            (std::vector<ChatMessage>{input[1], input[3], input[5]}));
  EXPECT_TRUE(collect_system_messages({rich(Role::User, "u")}).empty());
  // Empty input gives an empty result, not an error.
  EXPECT_TRUE(collect_system_messages({}).empty());
}

}  // namespace
}  // namespace tollmark
