#pragma once
// The rules that every chat road applies alike: the client's credential, which
// requests are fast-routed to the local model, how a request to a remote
// upstream or to the local model is built, the usage of a whole answer, which
// answer headers are passed on, and how client errors and outside text are
// written into log lines.

#include <boost/asio/cancellation_state.hpp>
#include <cstddef>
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

// ---- Requests to the chat services ----

// Sum of the byte lengths of `message_text` of every message: the size estimate
// written into failure log lines.
uint64_t body_bytes(const ChatCompletionRequest& request);

struct RemoteRequest {
  std::string url;  // the upstream's url followed by "/chat/completions"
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

// ---- Answers ----

struct Usage {
  uint64_t input = 0;   // "usage"."prompt_tokens"
  uint64_t output = 0;  // "usage"."completion_tokens"
};

// The usage that a whole answer body reports; nullopt when the body is not one
// JSON value. A count that is not a non-negative integer without fraction or
// exponent that fits in 64 bits counts 0.
std::optional<Usage> whole_answer_usage(std::string_view body);

// Appends to `out` every value of every rate-limit header of `answer`
// ("x-ratelimit-*", "x-request-limit*") whose value is tabs and printable
// ASCII, in the order the answer gave them, under the same name.
void copy_rate_limit_headers(const http::Headers& answer, http::Headers& out);

// Whether the request's task has been cancelled (pass it
// `co_await this_coro::cancellation_state`): the client has gone, so a send or
// read that failed with it is no failure of the service, and nobody waits for
// a fallback.
bool client_left(const boost::asio::cancellation_state& state);

// ---- Log lines ----

// The client error's own text, then " → " and the text of each cause in turn.
std::string error_chain(const http::HttpClientError& error);

// How much of a text from outside one log line may show, counted before
// escaping: enough for any real model name, and for the gist of a body, an
// error text or a URL.
inline constexpr std::size_t kLogNameLimit = 256;
inline constexpr std::size_t kLogTextLimit = 4096;

// Text from a request or an answer made safe for a log line: control
// characters and bytes that are not UTF-8 are written as escapes, so that a
// client can neither start a new line nor send a terminal sequence. Printable
// text, non-ASCII included, is kept as it is. Past `limit` bytes the text is
// cut, never inside a UTF-8 sequence, and "…[N more bytes]" marks the cut, so
// that a line stays readable (and bounded, escapes included) whatever was sent.
std::string log_text(std::string_view text, std::size_t limit);

}  // namespace tollmark
