#pragma once
// The intent classifier in its plainest form, kept as the measure of the one in
// src/pipeline: the last user message lower-cased by ICU part by part, the parts
// joined with "\n", then one search per keyword in table order. Slow on long
// texts, and plainly right; the unit test and the fuzz target compare the two.
// Header only, so that the fuzz build, which has no test libraries, takes it in.

#include <algorithm>
#include <string>
#include <vector>

#include "chat_types/chat_types.h"
#include "pipeline/intent.h"

namespace tollmark::oracle {

struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string reason;
  std::vector<std::string> keywords;
};

// The whole keyword table, group by group in the order they are tested.
inline const std::vector<KeywordGroup> kTable = {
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

inline Classification unknown(std::string reason) {
  return Classification{Intent::Unknown, 0.3f, std::move(reason)};
}

inline Classification classify_intent(const std::vector<ChatMessage>& messages) {
  auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                [](const ChatMessage& m) { return m.role == Role::User; });
  if (last_user == messages.rend()) return unknown("No user message found");

  const MessageContent& content = last_user->content;
  std::string text;
  if (const std::string* plain = content.if_plain()) {
    if (plain->empty()) return unknown("No user message found");
    text = unicode_lower(*plain);
  } else if (const auto* parts = content.if_parts(); parts != nullptr && !parts->empty()) {
    bool first = true;
    for (const ContentPart& part : *parts) {
      const ContentPart::Text* part_text = part.if_text();
      if (part_text == nullptr) continue;
      if (!first) text += '\n';
      text += unicode_lower(part_text->text);
      first = false;
    }
  } else {
    return unknown("No user message found");
  }

  for (const KeywordGroup& group : kTable) {
    for (const std::string& keyword : group.keywords) {
      if (text.find(keyword) != std::string::npos) {
        return Classification{group.intent, group.confidence, group.reason};
      }
    }
  }
  return unknown("No patterns matched, using default");
}

}  // namespace tollmark::oracle
