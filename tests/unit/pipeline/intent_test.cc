#include "pipeline/intent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollmark {
namespace {

ChatMessage message(Role role, std::string text) {
  return ChatMessage{role, MessageContent::plain(std::move(text)), {}, {}, {}, {}};
}
ChatMessage user(std::string text) {
  return message(Role::User, std::move(text));
}
ChatMessage user_parts(std::vector<ContentPart> parts) {
  return ChatMessage{Role::User, MessageContent::parts(std::move(parts)), {}, {}, {}, {}};
}
// An assistant message that carries a tool call in place of its content.
ChatMessage no_content(MessageContent missing) {
  return ChatMessage{Role::Assistant,
                     std::move(missing),
                     {},
                     {},
                     std::vector<ToolCall>{{"c1", "function", {"ls", "{}"}}},
                     {}};
}
ContentPart image(std::string url = "https://example.invalid/a.png") {
  return ContentPart::image(ImageUrl{std::move(url), std::nullopt});
}

struct Group {
  Intent intent;
  float confidence;
  std::string reason;
  std::vector<std::string> keywords;
};

// The whole keyword table, group by group in the order they are tested.
const std::vector<Group> kTable = {
    {Intent::Shell,
     0.8f,
     "Matched shell-related keywords",
     {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
      "search for", "look for", "run ", "execute ", "build", "compile", "test"}},
    {Intent::Meta,
     0.9f,
     "Matched meta-question keywords",
     {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
    {Intent::SimpleCode,
     0.7f,
     "Matched simple code keywords",
     {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
      "one-liner", "shorten", "simplify"}},
    {Intent::Debug,
     0.75f,
     "Matched debug/error keywords",
     {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it",
      "debug"}},
    {Intent::Vision,
     0.8f,
     "Matched vision-related keywords",
     {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
      "see the"}},
    {Intent::Review,
     0.7f,
     "Matched review/analysis keywords",
     {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
    {Intent::Architecture,
     0.7f,
     "Matched architecture/design keywords",
     {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
      "implement", "plan "}},
    {Intent::Exploration,
     0.7f,
     "Matched exploration/understanding keywords",
     {"how does", "how does this work", "where is", "find where", "understand", "explain",
      "document", "show me the"}},
};

const Group& group_of(Intent intent) {
  for (const Group& group : kTable) {
    if (group.intent == intent) return group;
  }
  ADD_FAILURE() << "no group for " << intent_name(intent);
  return kTable.front();
}

void expect_group(const Classification& got, Intent intent, const std::string& context) {
  const Group& want = group_of(intent);
  EXPECT_EQ(intent_name(got.intent), intent_name(want.intent)) << context;
  EXPECT_EQ(got.confidence, want.confidence) << context;
  EXPECT_EQ(got.reason, want.reason) << context;
}

void expect_unknown(const Classification& got, const std::string& reason,
                    const std::string& context) {
  EXPECT_EQ(intent_name(got.intent), "UNKNOWN") << context;
  EXPECT_EQ(got.confidence, 0.3f) << context;
  EXPECT_EQ(got.reason, reason) << context;
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

TEST(IntentName, NamesEveryIntentInUpperCase) {
  const std::pair<Intent, std::string_view> cases[] = {
      {Intent::Shell, "SHELL"},
      {Intent::SimpleCode, "SIMPLE_CODE"},
      {Intent::Debug, "DEBUG"},
      {Intent::Architecture, "ARCHITECTURE"},
      {Intent::Exploration, "EXPLORATION"},
      {Intent::Review, "REVIEW"},
      {Intent::Meta, "META"},
      {Intent::Vision, "VISION"},
      {Intent::Unknown, "UNKNOWN"},
  };
  for (const auto& [intent, name] : cases) EXPECT_EQ(intent_name(intent), name);
}

TEST(ClassifyIntent, EveryKeywordGivesItsGroupAnywhereInTheTextInAnyCase) {
  for (const Group& group : kTable) {
    for (const std::string& keyword : group.keywords) {
      // "find where" always meets SHELL's "find " first.
      const Intent want = keyword == "find where" ? Intent::Shell : group.intent;
      for (const std::string& text : {keyword, "qq" + keyword + "zz", ascii_upper(keyword)}) {
        expect_group(classify_intent({user(text)}), want, "text: '" + text + "'");
      }
    }
  }
}

TEST(ClassifyIntent, TrailingBlankOfAKeywordIsPartOfIt) {
  for (const Group& group : kTable) {
    for (const std::string& keyword : group.keywords) {
      if (keyword.back() != ' ') continue;
      const std::string bare = keyword.substr(0, keyword.size() - 1);
      expect_unknown(classify_intent({user(bare)}), "No patterns matched, using default",
                     "text: '" + bare + "'");
      expect_unknown(classify_intent({user(bare + "\t")}), "No patterns matched, using default",
                     "text: '" + bare + "\\t'");
    }
  }
}

TEST(ClassifyIntent, EarlierGroupWinsWhereverItsKeywordStands) {
  // One keyword per group that holds no keyword of another group.
  const std::vector<std::pair<Intent, std::string>> samples = {
      {Intent::Shell, "grep "},           {Intent::Meta, "your name"},
      {Intent::SimpleCode, "regex"},      {Intent::Debug, "crash"},
      {Intent::Vision, "photo"},          {Intent::Review, "audit"},
      {Intent::Architecture, "refactor"}, {Intent::Exploration, "explain"},
  };
  for (size_t earlier = 0; earlier < samples.size(); ++earlier) {
    for (size_t later = earlier + 1; later < samples.size(); ++later) {
      for (const std::string& text : {samples[later].second + " | " + samples[earlier].second,
                                      samples[earlier].second + " | " + samples[later].second}) {
        expect_group(classify_intent({user(text)}), samples[earlier].first, "text: '" + text + "'");
      }
    }
  }
}

TEST(ClassifyIntent, SubstringMatchesWithoutWordBoundaries) {
  const std::pair<std::string, Intent> cases[] = {
      {"what models are available", Intent::Shell},   // "models are" holds "ls "
      {"show me the latest release", Intent::Shell},  // "latest" holds "test"
      {"find where the config is read", Intent::Shell},
      {"I get an error in line 3", Intent::SimpleCode},
      {"the build has an error", Intent::Shell},
      {"an error occurred", Intent::Debug},
      {"ls -la", Intent::Shell},
      {"please review this screenshot", Intent::Vision},
      {"how does this work", Intent::Exploration},
      {"please refactor this module", Intent::Architecture},
      {"WHO ARE YOU?", Intent::Meta},
  };
  for (const auto& [text, intent] : cases) {
    expect_group(classify_intent({user(text)}), intent, "text: '" + text + "'");
  }
  expect_unknown(classify_intent({user("ls")}), "No patterns matched, using default", "ls");
  expect_unknown(classify_intent({user("hello there")}), "No patterns matched, using default",
                 "hello there");
}

TEST(ClassifyIntent, OnlyTheLastUserMessageIsExamined) {
  struct Case {
    std::string name;
    std::vector<ChatMessage> messages;
    Intent intent;
  };
  const Case cases[] = {
      {"later user message wins",
       {user("list the files"), message(Role::Assistant, "x"), user("who are you")},
       Intent::Meta},
      {"trailing assistant and tool messages are skipped",
       {user("who are you"), message(Role::Assistant, "ls -la"), message(Role::Tool, "grep x")},
       Intent::Meta},
      {"system messages are not examined",
       {message(Role::System, "run the build"), user("who are you")},
       Intent::Meta},
      {"developer messages are not examined",
       {message(Role::Developer, "run the build"), user("who are you")},
       Intent::Meta},
      {"a tool call without content and its answer are skipped",
       {user("who are you"), no_content(MessageContent::null()),
        no_content(MessageContent::absent()), message(Role::Tool, "ls -la")},
       Intent::Meta},
  };
  for (const Case& c : cases) expect_group(classify_intent(c.messages), c.intent, c.name);

  expect_unknown(classify_intent({user("list the files"), user("hello")}),
                 "No patterns matched, using default", "earlier user match is ignored");
  expect_unknown(classify_intent({user("hello"), message(Role::System, "ls -la")}),
                 "No patterns matched, using default", "later system message is ignored");
}

TEST(ClassifyIntent, NoUserTextGivesNoUserMessageFound) {
  const std::pair<std::string, std::vector<ChatMessage>> cases[] = {
      {"empty list", {}},
      {"system and assistant only",
       {message(Role::System, "ls -la"), message(Role::Assistant, "who are you")}},
      {"developer and a tool call only",
       {message(Role::Developer, "ls -la"), no_content(MessageContent::null())}},
      {"last user message empty", {user("who are you"), user("")}},
      {"last user message an empty part list", {user("who are you"), user_parts({})}},
  };
  for (const auto& [name, messages] : cases) {
    expect_unknown(classify_intent(messages), "No user message found", name);
  }
  // A part list of images alone is content, just without keywords.
  expect_unknown(classify_intent({user_parts({image()})}), "No patterns matched, using default",
                 "image only");
  // Empty text parts join to "\n": not empty either.
  expect_unknown(classify_intent({user_parts({ContentPart::text(""), ContentPart::text("")})}),
                 "No patterns matched, using default", "two empty text parts");
}

TEST(ClassifyIntent, PartsAreJoinedWithLineFeedsAndImagesIgnored) {
  expect_group(
      classify_intent({user_parts({ContentPart::text("abc"), ContentPart::text("run it")})}),
      Intent::Shell, "abc / run it");
  expect_unknown(
      classify_intent({user_parts({ContentPart::text("please ru"), ContentPart::text("n it")})}),
      "No patterns matched, using default", "keyword split over two parts");
  // An image part neither joins the texts around it nor counts as VISION.
  expect_unknown(classify_intent({user_parts(
                     {ContentPart::text("please ru"), image(), ContentPart::text("n it")})}),
                 "No patterns matched, using default", "keyword split around an image");
  expect_unknown(classify_intent({user_parts({image("https://x.invalid/screenshot-ls -la.png")})}),
                 "No patterns matched, using default", "keywords in an image URL");
  expect_group(classify_intent({user_parts({image(), ContentPart::text("WHO ARE YOU")})}),
               Intent::Meta, "text parts are lower-cased");
}

TEST(ClassifyIntent, FieldsOtherThanContentPlayNoPart) {
  ChatMessage m = user("hello");
  m.name = "test runner";
  m.tool_call_id = "ls -la";
  m.tool_calls = std::vector<ToolCall>{{"c1", "function", {"grep ", "{\"q\":\"who are you\"}"}}};
  m.extra["note"] = JsonValue(std::string("list the files"));
  expect_unknown(classify_intent({m}), "No patterns matched, using default", "keywords outside");
}

TEST(ClassifyIntent, LowerCasesByTheFullUnicodeMappingWithoutLanguageRules) {
  struct Case {
    std::string text;
    bool shell_or_review;
    std::string why;
  };
  const Case cases[] = {
      // KELVIN SIGN lower-cases to the letter k.
      {"LOO\u212A FOR it", true, "Kelvin sign"},
      // Root locale: I is i, not the Turkish dotless i.
      {"LIST THE FILES", true, "capital I"},
      // CAPITAL I WITH DOT ABOVE maps to i + COMBINING DOT ABOVE in full
      // (the simple mapping and Turkish rules both give a bare i).
      {"F\u0130ND it", false, "capital I with dot above"},
      // CAPITAL SHARP S lower-cases to the sharp s; only case folding gives "ss".
      {"A\u1E9EESS the risk", false, "capital sharp s"},
      {"ASSESS the risk", true, "ASCII SS"},
  };
  for (const Case& c : cases) {
    const Classification got = classify_intent({user(c.text)});
    EXPECT_EQ(got.intent != Intent::Unknown, c.shell_or_review) << c.why << ": " << got.reason;
  }
}

TEST(UnicodeLower, FullMappingSpecialCasingAndFinalSigma) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ABC xyz 123", "abc xyz 123"},
      {"\u212A", "k"},
      {"\u0130", "i\u0307"},  // one character becomes two
      {"I", "i"},
      {"\u1E9E", "\u00DF"},
      {"STRASSE", "strasse"},
      {"\u03A3", "\u03C3"},                                      // alone: not word-final
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // word-final sigma
      {"\u039F\u03A3 \u03A3\u0391", "\u03BF\u03C2 \u03C3\u03B1"},
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},
      {"\xFF"
       "AB\xC3",
       "\xFF"
       "ab\xC3"},  // ill-formed bytes pass through
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_lower(in), out) << in;
}

TEST(MessageText, PlainTextOrTextPartsJoinedWithLineFeeds) {
  using Parts = std::vector<ContentPart>;
  const std::pair<MessageContent, std::string> cases[] = {
      {MessageContent::plain("Plain Text\n"), "Plain Text\n"},
      {MessageContent::plain(""), ""},
      {MessageContent::parts({}), ""},
      {MessageContent::parts(Parts{
           ContentPart::text("a"),
           ContentPart::other(JsonObject{{"type", "input_audio"}, {"text", "not a text part"}}),
           ContentPart::text("b")}),
       "a\nb"},
      {MessageContent::null(), ""},
      {MessageContent::absent(), ""},
      {MessageContent::parts(Parts{image()}), ""},
      {MessageContent::parts(Parts{ContentPart::text("a"), image(), ContentPart::text("b")}),
       "a\nb"},
      {MessageContent::parts(Parts{image(), ContentPart::text("b"), image()}), "b"},
      {MessageContent::parts(Parts{ContentPart::text(""), ContentPart::text("")}), "\n"},
      {MessageContent::parts(
           Parts{ContentPart::text("A"), ContentPart::text("b"), ContentPart::text("c")}),
       "A\nb\nc"},
  };
  for (const auto& [content, text] : cases) EXPECT_EQ(message_text(content), text);
}

}  // namespace
}  // namespace tollmark
