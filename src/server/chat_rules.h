#pragma once
// The rules that every chat road applies alike. The part that the streaming
// road needs; the non-streaming road's file completes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_types/chat_types.h"
#include "config/config.h"
#include "pipeline/intent.h"
#include "platform/http_client.h"
#include "platform/http_types.h"

namespace tollmark {

// The log target of every chat road.
inline constexpr std::string_view kServerTarget = "tollmark::server";

// True when one entry of `list` equals the intent's name with A-Z mapped to
// a-z on both sides; nothing is trimmed or otherwise folded.
bool intent_in_list(const std::vector<std::string>& list, Intent intent);

// Whether the classification sends a request to the local model: the list of
// fast intents is not empty, names the intent, and the confidence is at least
// the threshold (a NaN confidence never is).
bool fast_routing_selects(const RoutingConfig& routing, const Classification& classification);

// Three quarters of the local context, rounded down, computed without overflow.
uint64_t fast_routing_budget(uint64_t max_context);

struct FastRoute {
  std::vector<ChatMessage> trimmed;
  // Set when anything is left: a copy of the client's request with the
  // trimmed messages and `llm.model`.
  std::optional<ChatCompletionRequest> local_request;
};

FastRoute fast_route(const LlmConfig& llm, const ChatCompletionRequest& request);

// Sum of the byte lengths of `message_text` of every message.
uint64_t body_bytes(const ChatCompletionRequest& request);

struct RemoteRequest {
  std::string url;  // the upstream's url followed by "/chat/completions"
  http::ClientRequest request;
  uint64_t body_bytes = 0;
};

// POST with the request as JSON, "content-type" "application/json",
// "authorization" ("Bearer " and the upstream's key, else the client's own when
// present) and the upstream's "user-agent" when it has one.
RemoteRequest remote_request(const Config& config, const ChatCompletionRequest& request,
                             const std::optional<std::string>& client_authorization);

// POST to `llm.endpoint` as configured, the request as JSON and
// "content-type" "application/json" alone.
http::ClientRequest local_request(const LlmConfig& llm, const ChatCompletionRequest& request);

// Appends every value of every rate-limit header of `answer` whose value is
// tabs and printable ASCII, in the order the answer gave them.
void copy_rate_limit_headers(const http::Headers& answer, http::Headers& out);

// "200 OK", or the code and "<unknown status code>".
std::string status_line(unsigned status);

// The client error's own text, then " → " and the text of each cause in turn.
std::string error_chain(const http::HttpClientError& error);

}  // namespace tollmark
