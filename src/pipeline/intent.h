#pragma once
// The intent classifier: a fixed keyword table tested against the last user
// message, lower-cased. Pure functions: no configuration, no state, no failure.

#include <string>
#include <string_view>
#include <vector>

#include "chat_types/chat_types.h"

namespace tollmark {

enum class Intent {
  Shell,
  SimpleCode,
  Debug,
  Architecture,
  Exploration,
  Review,
  Meta,
  Vision,
  Unknown
};

// "SHELL", "SIMPLE_CODE", ...: the form written in log lines and compared with
// the configured intent lists.
std::string_view intent_name(Intent intent);

struct Classification {
  Intent intent;
  float confidence;
  std::string reason;
};

Classification classify_intent(const std::vector<ChatMessage>& messages);

// A plain text as it is, or the texts of the text parts joined with "\n";
// other parts contribute nothing, and a missing content gives the empty text.
std::string message_text(const MessageContent& content);

// The full Unicode lower-case mapping of a UTF-8 text (special casing and the
// final sigma included) without any language's own rules. Ill-formed bytes are
// copied unchanged.
std::string unicode_lower(std::string_view text);

}  // namespace tollmark
