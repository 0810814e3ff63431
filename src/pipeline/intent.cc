#include "pipeline/intent.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

namespace tollmark {
namespace {

struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string_view reason;
  std::initializer_list<std::string_view> keywords;
};

// Tested in this order; the first group with a keyword in the text decides.
// The order matters: "find where" can never reach EXPLORATION because "find "
// is a SHELL keyword, and "error in" is SIMPLE_CODE only because that group
// comes before DEBUG's "error".
const std::array<KeywordGroup, 8> kGroups = {{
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
}};

constexpr float kUnknownConfidence = 0.3f;

Classification unknown(std::string_view reason) {
  return Classification{Intent::Unknown, kUnknownConfidence, std::string(reason)};
}

// The texts of the text parts, each passed through `map`, with one "\n"
// between neighbours. Image parts are skipped without a separator.
template <typename Map>
std::string join_text_parts(const std::vector<ContentPart>& parts, Map map) {
  std::string joined;
  bool first = true;
  for (const ContentPart& part : parts) {
    const ContentPart::Text* text = part.if_text();
    if (text == nullptr) continue;
    if (!first) joined += '\n';
    joined += map(text->text);
    first = false;
  }
  return joined;
}

// `message_text` of the content lower-cased part by part. Image parts are left
// out rather than copied: their URLs can be large inline images.
std::string lowered_text(const MessageContent& content) {
  if (const std::string* text = content.if_plain()) return unicode_lower(*text);
  const auto* parts = content.if_parts();
  if (parts == nullptr) return {};
  return join_text_parts(*parts, [](const std::string& t) { return unicode_lower(t); });
}

// Lower-casing never empties a text, so emptiness is judged on the content as
// sent. A list of image parts alone is not empty; no content at all is.
bool is_empty(const MessageContent& content) {
  if (const std::string* text = content.if_plain()) return text->empty();
  const auto* parts = content.if_parts();
  return parts == nullptr || parts->empty();
}

}  // namespace

std::string_view intent_name(Intent intent) {
  switch (intent) {
    case Intent::Shell:
      return "SHELL";
    case Intent::SimpleCode:
      return "SIMPLE_CODE";
    case Intent::Debug:
      return "DEBUG";
    case Intent::Architecture:
      return "ARCHITECTURE";
    case Intent::Exploration:
      return "EXPLORATION";
    case Intent::Review:
      return "REVIEW";
    case Intent::Meta:
      return "META";
    case Intent::Vision:
      return "VISION";
    case Intent::Unknown:
      break;
  }
  return "UNKNOWN";
}

std::string unicode_lower(std::string_view text) {
  // ICU measures texts in int32_t; the request body cap keeps texts far below.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return std::string(text);
  std::string lowered;
  lowered.reserve(text.size());
  icu::StringByteSink<std::string> sink(&lowered);
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no Turkish dotless i or other language rules.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  // The mapping fails only when memory runs out; the text as it is keeps the
  // classifier total.
  if (U_FAILURE(status)) return std::string(text);
  return lowered;
}

std::string message_text(const MessageContent& content) {
  if (const std::string* text = content.if_plain()) return *text;
  const auto* parts = content.if_parts();
  if (parts == nullptr) return {};
  return join_text_parts(*parts, [](const std::string& t) -> const std::string& { return t; });
}

Classification classify_intent(const std::vector<ChatMessage>& messages) {
  auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                [](const ChatMessage& m) { return m.role == Role::User; });
  if (last_user == messages.rend()) return unknown("No user message found");

  if (is_empty(last_user->content)) return unknown("No user message found");

  const std::string text = lowered_text(last_user->content);
  for (const KeywordGroup& group : kGroups) {
    for (std::string_view keyword : group.keywords) {
      if (text.find(keyword) != std::string::npos) {
        return Classification{group.intent, group.confidence, std::string(group.reason)};
      }
    }
  }
  return unknown("No patterns matched, using default");
}

}  // namespace tollmark
