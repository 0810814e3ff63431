/*
 * Reads the client's credential and decides fast routing. `fast_routing_selects` tests the
 * classified intent against the configured list and threshold. `fast_route` then trims the
 * messages to three quarters of the local context and builds a local request only when a
 * non-system message survives the trim.
 */
#include "server/chat_request.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "pipeline/trim.h"
#include "platform/ascii.h"

namespace tollmark {
namespace {

// Linear scan in header order with names compared case-insensitively; the first match wins, so
// later values of a repeated header are never seen.
const std::string* first_header(const http::Headers& headers, std::string_view lower_name) {
  for (const http::Header& header : headers)
    if (iequals(header.name, lower_name)) return &header.value;
  return nullptr;
}

}  // namespace

std::optional<std::string> client_authorization(const http::Headers& headers) {
  const std::string* value = first_header(headers, "authorization");
  if (value == nullptr || !http::is_printable_header_value(*value)) return std::nullopt;
  return *value;
}

bool intent_in_list(const std::vector<std::string>& list, Intent intent) {
  std::string_view name = intent_name(intent);
  for (const std::string& entry : list)
    if (iequals(entry, name)) return true;
  return false;
}

bool fast_routing_selects(const RoutingConfig& routing, const Classification& classification) {
  // An empty list turns fast routing off, whatever the confidence.
  if (routing.fast_local_intents.empty()) return false;
  if (!intent_in_list(routing.fast_local_intents, classification.intent)) return false;
  // A NaN compares false, so it never passes.
  return classification.confidence >= routing.confidence_threshold;
}

uint64_t fast_routing_budget(uint64_t max_context) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Above a third of the maximum, max_context * 3 would wrap; below it, e.g. 1000 gives 3000 / 4 =
  // 750.
  if (max_context > kMax / 3) return kMax;
  return max_context * 3 / 4;
}

FastRoute fast_route(const LlmConfig& llm, const ChatCompletionRequest& request) {
  FastRoute route;
  std::vector<ChatMessage> trimmed =
      trim_messages(request.messages, fast_routing_budget(llm.max_context));
  route.trimmed_count = trimmed.size();
  bool has_question = false;
  // A trimmed list that is empty or holds only system messages leaves local_request unset, which
  // choose_destination turns into NothingFits.
  for (const ChatMessage& message : trimmed) has_question |= !is_system_role(message.role);
  if (!has_question) return route;

  // The trimmed list is already a deep copy: every other field is copied here
  // rather than copying the client's messages once more only to drop them.
  route.local_request = ChatCompletionRequest{
      .model = llm.model,
      .messages = std::move(trimmed),
      .temperature = request.temperature,
      .top_p = request.top_p,
      .max_tokens = request.max_tokens,
      .stream = request.stream,
      .stream_options = request.stream_options,
      .tools = request.tools,
      .tool_choice = request.tool_choice,
      .stop = request.stop,
      .extra = request.extra,
  };
  return route;
}

}  // namespace tollmark
