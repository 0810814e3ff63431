#pragma once
// Cutting a conversation down for the local model: every system message, then
// as many of the newest other messages as fit, starting with a user message.
// Sizes are bytes of message text, not tokens.

#include <cstdint>
#include <vector>

#include "chat_types/chat_types.h"

namespace tollmark {

// Deep copies of the system messages (developer messages among them), in their
// order, wherever they stand.
std::vector<ChatMessage> collect_system_messages(const std::vector<ChatMessage>& messages);

// The system messages, always, followed by the newest run of other messages
// whose costs (text bytes + 200 each) add up to at most 2 x budget less the
// system messages' text bytes, cut to begin at its first user message. Every
// message is a deep copy; the input is left as it is.
std::vector<ChatMessage> trim_messages(const std::vector<ChatMessage>& messages, uint64_t budget);

}  // namespace tollmark
