/*
 * Checks the intent classifier against a plain reference classifier, the oracle, and its keyword
 * table. classify_intent finds the last user message and turns its content into one text: plain
 * text stays as is, text parts are joined with line feeds and other parts are dropped. It
 * lower-cases that text by the full Unicode mapping and looks for keywords as plain substrings.
 * The first group in table order with a keyword present gives intent, confidence and reason.
 * Otherwise the result is UNKNOWN at 0.3 with one of two reasons. Keywords come from the oracle's
 * table, while hand-written outcomes pin group order and edge cases.
 */
#include "pipeline/intent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heap_count.h"
#include "intent_oracle.h"

namespace tollmark {
namespace {

// Only role and plain content are set; the four empty braces leave the remaining fields at their
// defaults, which one test later fills with keywords.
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
// The default URL holds no keyword; one test passes a URL full of them to show URLs are never
// read.
ContentPart image(std::string url = "https://example.invalid/a.png") {
  return ContentPart::image(ImageUrl{std::move(url), std::nullopt});
}

using oracle::kTable;
using Group = oracle::KeywordGroup;

// Looks up a group in the oracle's table; an intent with no group fails the test and returns the
// first group so the caller can go on.
const Group& group_of(Intent intent) {
  for (const Group& group : kTable) {
    if (group.intent == intent) return group;
  }
  ADD_FAILURE() << "no group for " << intent_name(intent);
  return kTable.front();
}

// A match is checked in full, so the right intent with another confidence or reason still fails.
void expect_group(const Classification& got, Intent intent, const std::string& context) {
  const Group& want = group_of(intent);
  EXPECT_EQ(intent_name(got.intent), intent_name(want.intent)) << context;
  EXPECT_EQ(got.confidence, want.confidence) << context;
  EXPECT_EQ(got.reason, want.reason) << context;
}

// Every UNKNOWN result carries confidence 0.3, and the reason tells an absent or empty user text
// from text without keywords.
void expect_unknown(const Classification& got, const std::string& reason,
                    const std::string& context) {
  EXPECT_EQ(intent_name(got.intent), "UNKNOWN") << context;
  EXPECT_EQ(got.confidence, 0.3f) << context;
  EXPECT_EQ(got.reason, reason) << context;
}

// Changes only a to z, so the upper-cased keyword tests case-insensitivity without leaning on the
// Unicode mapping tested below.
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

// Each keyword is tried alone, between filler letters and in ASCII upper case. "find where" holds
// SHELL's "find ", and SHELL comes earlier, so that keyword can never yield its own group.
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

// A keyword that ends in a blank needs that exact space: the bare word, or the word with a tab,
// matches nothing. This holds only while no bare word contains another keyword.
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

// For every pair, the earlier sample wins on either side of " | ", so priority comes from group
// order, not from position in the text.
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

// Matching ignores word boundaries, so keywords hidden inside longer words count. "ls" alone fails
// because the keyword carries its blank. "error in" and a bare "error" land in different groups,
// and a keyword of an earlier group elsewhere in the text outranks both.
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

// Only the last message with role User is read. Later assistant, tool, system or developer
// messages and earlier user messages play no part, even when they hold keywords.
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

// An empty last user text gives "No user message found" even when an earlier user message has
// keywords, because the search does not fall back.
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

// The line feed between parts breaks a keyword split across them, and an image between two parts
// separates them too, since only text parts are joined.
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

// Name, tool call id, tool calls and extra fields all hold keywords here, and none of them is
// read.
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

// Text of `size` bytes that holds no keyword.
std::string filler(size_t size) {
  // Repeats the phrase and truncates it to exactly size bytes.
  std::string text;
  while (text.size() < size) text += "quux = 42; ";
  text.resize(size);
  return text;
}

// A part that is neither text nor image; its text field holds a keyword that must not be read.
ContentPart other_part() {
  return ContentPart::other(JsonObject{{"type", "input_audio"}, {"text", "ls -la"}});
}

// Compares two results field by field, used for agreement with the oracle where no outcome is
// written.
void expect_same(const Classification& got, const Classification& want,
                 const std::string& context) {
  EXPECT_EQ(intent_name(got.intent), intent_name(want.intent)) << context;
  EXPECT_EQ(got.confidence, want.confidence) << context;
  EXPECT_EQ(got.reason, want.reason) << context;
}

// Each case is checked twice: the plain classifier (the oracle) must give the
// outcome written here, and classify_intent must give what the oracle gives.
// A plain text is tried once more as the one text part between two images,
// where only the agreement with the oracle is checked.
TEST(ClassifyIntent, AgreesWithThePlainFormOnEveryShapeOfText) {
  const std::string kDefault = "No patterns matched, using default";
  struct Case {
    std::string name;
    MessageContent content;
    Intent want;
    std::string unknown_reason = "No patterns matched, using default";
  };
  auto plain = [](std::string text) { return MessageContent::plain(std::move(text)); };
  auto parts = [](std::vector<ContentPart> list) { return MessageContent::parts(std::move(list)); };
  auto text = [](std::string t) { return ContentPart::text(std::move(t)); };
  // The groups aim at the points where a fast scanner could differ from plain search. These are
  // restarts after a partial match, keywords touching the text's ends or part boundaries,
  // characters whose lower case changes byte length, ill-formed bytes, and texts long enough to
  // cross any internal block size.
  const Case cases[] = {
      // Every outcome.
      {"shell", plain("ls -la"), Intent::Shell},
      {"meta", plain("who are you"), Intent::Meta},
      {"simple code", plain("a regex for dates"), Intent::SimpleCode},
      {"debug", plain("it may crash"), Intent::Debug},
      {"vision", plain("a photo of it"), Intent::Vision},
      {"review", plain("audit this"), Intent::Review},
      {"architecture", plain("refactor this"), Intent::Architecture},
      {"exploration", plain("explain this"), Intent::Exploration},
      {"no keyword", plain("hello there"), Intent::Unknown},
      {"empty text", plain(""), Intent::Unknown, "No user message found"},
      {"empty part list", parts({}), Intent::Unknown, "No user message found"},
      // The earliest group wins wherever the keywords stand.
      {"find where is SHELL", plain("find where the config is read"), Intent::Shell},
      {"error in is SIMPLE_CODE", plain("I get an error in line 3"), Intent::SimpleCode},
      {"error alone is DEBUG", plain("an error occurred"), Intent::Debug},
      {"VISION before REVIEW", plain("please review this screenshot"), Intent::Vision},
      {"late SHELL after EXPLORATION", plain("explain this, then grep it"), Intent::Shell},
      {"late META after DEBUG", plain("a bug? who are you"), Intent::Meta},
      {"longer keyword of a later group", plain("show me the way"), Intent::Exploration},
      {"look at this is VISION", plain("look at this"), Intent::Vision},
      {"look for beats look at this", plain("look at this and look for that"), Intent::Shell},
      {"how do i is SIMPLE_CODE", plain("how do i do this"), Intent::SimpleCode},
      // Restarts inside a keyword and keywords inside words.
      {"restart after a false start", plain("shshow files"), Intent::Shell},
      {"repeated prefix", plain("finfind it"), Intent::Shell},
      // After "show" and " m", "how many" goes on from "how".
      {"keyword inside a longer false start", plain("show many"), Intent::Shell},
      // After "lis", "see the" goes on from "se".
      {"restart two bytes back", plain("lisee the"), Intent::Vision},
      {"prefix of a longer keyword only", plain("how doe it go"), Intent::Unknown},
      {"letter doubled inside", plain("errror inside"), Intent::Unknown},
      {"keyword at the end of a word", plain("the tools do"), Intent::Shell},
      {"no blank after ls", plain("the tools"), Intent::Unknown},
      {"test inside latest", plain("the latest one"), Intent::Shell},
      // The text's start and end.
      {"keyword is the text", plain("limitations"), Intent::Meta},
      {"text one short of it", plain("limitation"), Intent::Unknown},
      {"keyword at the start", plain("grep it"), Intent::Shell},
      {"keyword with its blank at the end", plain("then grep "), Intent::Shell},
      {"keyword at the end", plain("xxtest"), Intent::Shell},
      {"keyword cut at the end", plain("xxtes"), Intent::Unknown},
      // Across the "\n" between text parts.
      {"keyword in the second part", parts({text("abc"), text("run it")}), Intent::Shell},
      {"keyword ends a part", parts({text("ls "), text("x")}), Intent::Shell},
      {"keyword split by the line feed", parts({text("please ru"), text("n it")}), Intent::Unknown},
      {"blank after the line feed", parts({text("run"), text(" it")}), Intent::Unknown},
      {"split around an image", parts({text("please ru"), image(), text("n it")}), Intent::Unknown},
      {"split around another part", parts({text("please ru"), other_part(), text("n it")}),
       Intent::Unknown},
      {"split over an empty part", parts({text("who are"), text(""), text(" you")}),
       Intent::Unknown},
      {"empty parts then a keyword", parts({text(""), text(""), text("grep ")}), Intent::Shell},
      {"earliest group over parts", parts({text("explain"), text("grep ")}), Intent::Shell},
      {"keyword before a non-ASCII part", parts({text("grep "), text("\xFF")}), Intent::Shell},
      {"non-ASCII part then ASCII part", parts({text("\u212A"), text("LS -LA")}), Intent::Shell},
      {"Kelvin sign in the second part", parts({text("x"), text("LOO\u212A FOR")}), Intent::Shell},
      {"text parts lower-cased", parts({image(), text("WHO ARE YOU")}), Intent::Meta},
      {"only other parts", parts({other_part(), image()}), Intent::Unknown},
      // Upper and mixed case.
      {"mixed case", plain("LiSt ThE FiLeS"), Intent::Shell},
      {"upper case", plain("WHO ARE YOU?"), Intent::Meta},
      {"capital words", plain("Show Me The Way"), Intent::Exploration},
      {"upper case with a tab", plain("GREP\tit"), Intent::Unknown},
      // Characters whose lower case holds an ASCII letter.
      {"Kelvin sign", plain("LOO\u212A FOR it"), Intent::Shell},
      {"Kelvin sign in a later group", plain("loo\u212A at this"), Intent::Vision},
      {"Kelvin sign before a blank", plain("CHEC\u212A it"), Intent::Review},
      {"Kelvin sign alone", plain("\u212A"), Intent::Unknown},
      {"dotted capital I breaks find", plain("F\u0130ND it"), Intent::Unknown},
      {"dotted capital I breaks how do i", plain("HOW DO \u0130 DO"), Intent::Unknown},
      {"plain capital I", plain("HOW DO I DO"), Intent::SimpleCode},
      {"dotted capital I then a keyword", plain("F\u0130ND it or ls -la"), Intent::Shell},
      {"Angstrom sign is not a", plain("\u212BUDIT"), Intent::Unknown},
      {"full-width letters", plain("\uFF2C\uFF33 x"), Intent::Unknown},
      // Other non-ASCII text around keywords.
      {"accented word before", plain("na\u00EFve regex"), Intent::SimpleCode},
      {"Greek around", plain("\u03A3 grep \u03A3\u0391"), Intent::Shell},
      {"final sigma then keyword", plain("\u039F\u0394\u039F\u03A3 error"), Intent::Debug},
      {"emoji around", plain("\U0001F642who are you\U0001F642"), Intent::Meta},
      {"no-break space is no blank", plain("run\u00A0it"), Intent::Unknown},
      {"dashes around", plain("\u2014test\u2014"), Intent::Shell},
      {"capital with grave before ls", plain("\u00C0LS x"), Intent::Shell},
      {"capital E acute is no e", plain("\u00C9RROR"), Intent::Unknown},
      // Ill-formed UTF-8.
      {"stray byte before", plain("\xFFls -la"), Intent::Shell},
      {"cut-off lead byte before", plain("\xC3LS -LA"), Intent::Shell},
      {"cut-off Kelvin sign", plain("LOO\xE2\x84 FOR it"), Intent::Unknown},
      {"overlong k", plain("LOO\xC1\xAB FOR it"), Intent::Unknown},
      {"Kelvin sign and a stray byte", plain("LOO\xE2\x84\xAA\xAA FOR"), Intent::Unknown},
      {"surrogate before", plain("\xED\xA0\x80 grep x"), Intent::Shell},
      {"lone C4 before", plain("\xC4LS x"), Intent::Shell},
      // Long texts.
      {"long text, keyword at the end", plain(filler(100000) + "explain"), Intent::Exploration},
      {"long text, earliest group at the end", plain("explain " + filler(100000) + " grep "),
       Intent::Shell},
      {"long text without keyword", plain(filler(100000)), Intent::Unknown},
      {"long non-ASCII text", plain("\u212A" + filler(50000) + "LOO\u212A FOR"), Intent::Shell},
      {"long text, one accent", plain(filler(5000) + "\u00E9" + filler(5000) + "who are you"),
       Intent::Meta},
      {"long parts", parts({text(filler(70000)), text(filler(70000) + "ls ")}), Intent::Shell},
  };
  for (const Case& c : cases) {
    // Each content goes into a single user message, so only text handling is compared, not the
    // search for the message.
    const std::vector<ChatMessage> messages = {ChatMessage{Role::User, c.content, {}, {}, {}, {}}};
    const Classification want = oracle::classify_intent(messages);
    if (c.want == Intent::Unknown) {
      expect_unknown(want, c.unknown_reason, "oracle, " + c.name);
    } else {
      expect_group(want, c.want, "oracle, " + c.name);
    }
    expect_same(classify_intent(messages), want, c.name);

    // Only plain texts get the image-wrapped retry, because message_text then yields the same text
    // and the scan must cope with content reached through parts.
    if (const std::string* t = c.content.if_plain()) {
      const std::vector<ChatMessage> wrapped = {user_parts({image(), text(*t), image()})};
      expect_same(classify_intent(wrapped), oracle::classify_intent(wrapped),
                  c.name + ", between images");
    }
  }
}

// Lower-casing ASCII needs no copy of the text; only the reason is allocated.
TEST(ClassifyIntent, ExaminesAnAsciiTextWithoutACopy) {
  // Each input is 64 KiB or more while the allowed peak is under 1 KiB. Copying the text, or
  // joining the two parts of the third input, would therefore fail, so classify_intent must scan
  // in place.
  const std::vector<std::vector<ChatMessage>> inputs = {
      {user(filler(65536))},
      {user("EXPLAIN " + filler(65536))},
      {user_parts({ContentPart::text(filler(32768)), image(), ContentPart::text(filler(32768))})},
  };
  for (const std::vector<ChatMessage>& messages : inputs) {
    // Counting starts right before the call and stops right after it, so the test framework's own
    // allocations in the check are not counted.
    heap_count::reset_peak();
    const Classification got = classify_intent(messages);
    heap_count::stop();
    EXPECT_LT(heap_count::peak_since_reset(), 1024) << got.reason;
  }
}

// Shows the output can differ in length from the input and that sigma depends on whether it ends a
// word. Ill-formed bytes are copied unchanged rather than replaced.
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

// Null and absent content give an empty string. Line feeds go only between text parts, so images
// at either end add nothing and two empty text parts give a single line feed.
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
