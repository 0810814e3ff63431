#include "pipeline/trim.h"

#include <algorithm>
#include <limits>

#include "pipeline/intent.h"

namespace tollmark {
namespace {

// What a non-system message costs beyond its text: a rough allowance for the
// role, the framing and the tokens a chat template adds around each turn.
constexpr uint64_t kMessageOverhead = 200;

uint64_t text_size(const ChatMessage& message) {
  return message_text(message.content).size();
}

// 2 x budget, saturating: a budget of half the range or more means no limit.
uint64_t size_limit(uint64_t budget) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return budget > kMax / 2 ? kMax : 2 * budget;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

std::vector<ChatMessage> collect_system_messages(const std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> systems;
  for (const ChatMessage& message : messages) {
    if (is_system_role(message.role)) systems.push_back(clone_chat_message(message));
  }
  return systems;
}

std::vector<ChatMessage> trim_messages(const std::vector<ChatMessage>& messages, uint64_t budget) {
  std::vector<ChatMessage> result = collect_system_messages(messages);

  uint64_t system_size = 0;
  for (const ChatMessage& system : result)
    system_size = saturating_add(system_size, text_size(system));
  const uint64_t doubled = size_limit(budget);
  const uint64_t limit = system_size > doubled ? 0 : doubled - system_size;

  // Newest first; the first message that does not fit ends the walk, so the
  // kept messages are always one unbroken tail of the conversation.
  std::vector<const ChatMessage*> kept;
  uint64_t total = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (is_system_role(it->role)) continue;
    total = saturating_add(total, saturating_add(text_size(*it), kMessageOverhead));
    if (total > limit) break;
    kept.push_back(&*it);
  }

  // Oldest first again, starting at the first user message; with none kept
  // only the system messages remain.
  auto first_user = std::find_if(kept.rbegin(), kept.rend(),
                                 [](const ChatMessage* m) { return m->role == Role::User; });
  for (auto it = first_user; it != kept.rend(); ++it) result.push_back(clone_chat_message(**it));
  return result;
}

}  // namespace tollmark
