#pragma once
// What every chat road takes from a client's request: the client's
// credential, and which requests are fast-routed to the local model.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat_types/chat_types.h"
#include "config/config.h"
#include "pipeline/intent.h"
#include "platform/http/client/http_client.h"

namespace tollmark {

// The value of the first "authorization" header when every byte of it is a tab
// or printable ASCII; absent otherwise. An empty value is present.
std::optional<std::string> client_authorization(const http::Headers& headers);

// True when one entry of `list` equals the intent's name with A-Z mapped to
// a-z on both sides; nothing is trimmed or otherwise folded.
bool intent_in_list(const std::vector<std::string>& list, Intent intent);

// ---- Fast routing ----

// Whether the classification sends a request to the local model: the list of
// fast intents is not empty, names the intent, and the confidence is at least
// the threshold (a NaN confidence never is).
bool fast_routing_selects(const RoutingConfig& routing, const Classification& classification);

// Three quarters of the local context, rounded down; a context so large that
// three times it does not fit gives the largest budget instead of a wrapped one.
uint64_t fast_routing_budget(uint64_t max_context);

// The outcome of fast routing for a selected request.
struct FastRoute {
  // How many messages fit the budget (system messages are always kept).
  size_t trimmed_count = 0;
  // Set only when the messages that fit hold one other than a system message:
  // a copy of the client's request with those messages and `llm.model`. System
  // messages alone would reach the model without a question, so they count as
  // nothing left.
  std::optional<ChatCompletionRequest> local_request;
};

// Trims the request's messages to the budget of `llm.max_context` and builds
// the local request from them. The client's request is left as it is.
FastRoute fast_route(const LlmConfig& llm, const ChatCompletionRequest& request);

}  // namespace tollmark
