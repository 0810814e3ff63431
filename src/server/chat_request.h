#pragma once
// What every chat road takes from a client's request and what it sends on:
// the client's credential, whether the client is still there, which requests
// are fast-routed to the local model, and how a request to a remote upstream
// or to the local model is built.

#include <boost/asio/cancellation_state.hpp>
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

// Whether the request's task has been cancelled (pass it
// `co_await this_coro::cancellation_state`): the client has gone, so a send or
// read that failed with it is no failure of the service, and nobody waits for
// a fallback.
bool client_left(const boost::asio::cancellation_state& state);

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

// ---- Requests to the chat services ----

// Sum of the byte lengths of `message_text` of every message: the size estimate
// written into failure log lines.
uint64_t body_bytes(const ChatCompletionRequest& request);

struct RemoteRequest {
  // The upstream's url followed by "/chat/completions", written before the
  // url's query or fragment when it has one.
  std::string url;
  http::ClientRequest request;
  uint64_t body_bytes = 0;
};

// The request to the upstream that serves the request's model: POST with the
// request written as JSON, "content-type" "application/json", "authorization"
// ("Bearer " and the upstream's key, else the client's own when present) and
// the upstream's "user-agent" when it has one. No other header of the client's
// is passed on.
RemoteRequest remote_request(const Config& config, const ChatCompletionRequest& request,
                             const std::optional<std::string>& client_authorization);

// The request to the local model: POST to `llm.endpoint` as configured with the
// request written as JSON and "content-type" "application/json" alone: neither
// a credential nor a user agent reaches the local model.
http::ClientRequest local_request(const LlmConfig& llm, const ChatCompletionRequest& request);

}  // namespace tollmark
