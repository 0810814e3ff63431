/*
 * Decides where a chat request goes first and writes the lines that report fast routing.
 * `choose_destination` classifies the intent and sends an exact name match to the local model
 * unchanged. Otherwise it applies the fast-routing rule and, when the rule selects the request,
 * calls `fast_route`. That call trims the messages to three quarters of the local context and
 * copies the request under the local model's name. Remote is the default kind, so any request the
 * rule does not select goes remote. The log functions only write lines and change nothing.
 */
#include "server/chat/routing.h"

#include <limits>
#include <string_view>
#include <utility>

#include "pipeline/trim.h"
#include "platform/ascii.h"
#include "platform/log/log.h"
#include "server/chat/log_text.h"

namespace tollmark {

ChatDestination choose_destination(const Config& config, const ChatCompletionRequest& request) {
  ChatDestination destination;
  // The intent is classified before the name test, so even a LocalByName destination carries it.
  destination.classification = classify_intent(request.messages);
  // The compare is byte for byte, so "Llama" and "llama" are different models.
  if (request.model == config.llm.model) {
    destination.kind = ChatDestination::Kind::LocalByName;
    return destination;
  }
  if (!fast_routing_selects(config.routing, destination.classification)) return destination;

  FastRoute route = fast_route(config.llm, request);
  // No local request means only system messages fit the budget.
  if (!route.local_request) {
    destination.kind = ChatDestination::Kind::NothingFits;
    return destination;
  }
  destination.kind = ChatDestination::Kind::FastRouted;
  destination.local_request = std::move(route.local_request);
  return destination;
}

void log_fast_routing(const ChatDestination& destination, std::size_t messages, ChatRoad road) {
  // The whole road adds " (non-stream)" and leaves out " to remote".
  const bool whole = road == ChatRoad::Whole;
  std::string_view intent = intent_name(destination.classification.intent);
  float confidence = destination.classification.confidence;
  if (destination.kind == ChatDestination::Kind::NothingFits) {
    log::info(kServerTarget,
              "Fast routing{}: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, "
              "falling back{}",
              whole ? " (non-stream)" : "", intent, confidence, messages,
              whole ? "" : " to remote");
  } else if (destination.kind == ChatDestination::Kind::FastRouted) {
    log::info(kServerTarget,
              "Fast routing{}: intent={} conf={:.2f} \u2192 local LLM, messages {}/{}",
              whole ? " (non-stream)" : "", intent, confidence,
              destination.local_request->messages.size(), messages);
  }
}

void log_fast_route_failed(const ProxyError& error) {
  log::warn(kServerTarget,
            "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
            log_text(error.display(), kLogTextLimit));
}

bool intent_in_list(const std::vector<std::string>& list, Intent intent) {
  std::string_view name = intent_name(intent);
  for (const std::string& entry : list)
    if (iequals(entry, name)) return true;
  return false;
}

bool fast_routing_selects(const RoutingConfig& routing, const Classification& classification) {
  // An empty intent list turns fast routing off, whatever the threshold.
  if (routing.fast_local_intents.empty()) return false;
  if (!intent_in_list(routing.fast_local_intents, classification.intent)) return false;
  // A NaN compares false, so it never passes.
  return classification.confidence >= routing.confidence_threshold;
}

uint64_t fast_routing_budget(uint64_t max_context) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Above a third of the maximum, multiplying by 3 would wrap. Multiplying before dividing rounds
  // once: 8192 gives 6144, and 10 gives 30/4 = 7.
  if (max_context > kMax / 3) return kMax;
  return max_context * 3 / 4;
}

FastRoute fast_route(const LlmConfig& llm, const ChatCompletionRequest& request) {
  FastRoute route;
  std::vector<ChatMessage> trimmed =
      trim_messages(request.messages, fast_routing_budget(llm.max_context));
  route.trimmed_count = trimmed.size();
  bool has_question = false;
  // Any message whose role is not a system role counts as a question.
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
  // `trimmed_count` is set on both returns, so a caller sees it even when no local request was
  // built.
  return route;
}

}  // namespace tollmark
