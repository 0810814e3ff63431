#pragma once
// The one call of the chat roads to a chat service, a remote upstream or the
// local model. A call builds its request once, sends it through the shared
// client and turns a failure into its error text, with its log line and, for
// the stream road's remote upstream, the reachability probe. What the answer
// counts is recorded here as it arrives: the rate limits of a remote
// upstream's answer at its head; for a whole answer, its usage together with
// them, under one lock.
//
// Every call is one of the kinds below; what differs between them (its texts,
// its failure line, what it records) is written once, in `traits`,
// `log_failed_send` and `count_whole_answer` of service_call.cc. No failure
// line is written once the client has gone: a send cancelled for that is no
// failure of the service.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat_types/chat_types.h"
#include "config/config.h"
#include "error/proxy_error.h"
#include "platform/http/client/http_client.h"
#include "platform/result.h"
#include "server/app_state.h"

namespace tollmark {

// Which call of which road.
enum class CallKind {
  WholeLocal,        // the whole road's local model
  WholeRemote,       // the whole road's remote upstream
  Bypass,            // a bypassed request to its remote upstream: no line, counted as bypass
  StreamLocal,       // the stream road's local model, which falls back when it cannot be reached
  StreamRemote,      // the stream road's remote upstream, probed when it cannot be reached
  SendFallback,      // the stream road's remote upstream after the local model could not be reached
  OverflowFallback,  // the stream road's remote upstream after the local context overflowed
};

// One call: what is sent, and what names it in its lines. The request and the
// credential are the caller's and must outlive the call.
struct ServiceCall {
  CallKind kind = CallKind::WholeRemote;
  const ChatCompletionRequest* request = nullptr;
  // The client's own credential, passed on to a remote upstream that has no
  // key of its own; the local model never gets one.
  const std::optional<std::string>* authorization = nullptr;
  // The model a line names, as the client sent it or as the local request
  // has it, and when the road began: a failure line gives the time since.
  std::string_view model;
  std::chrono::steady_clock::time_point started{};
};

// Sends the call and gives the answer once its status and headers are there.
boost::asio::awaitable<Result<http::ClientResponse, ProxyError>> call_service(
    const AppState& state, const ServiceCall& call);

// A whole-road answer read to its end.
struct WholeAnswer {
  unsigned status = 0;
  http::Headers headers;
  std::string body;
};

// For the whole road's kinds: `call_service` and the answer's body read whole;
// a body that cannot be read is an error of its own text, never logged.
boost::asio::awaitable<Result<WholeAnswer, ProxyError>> call_for_whole_answer(
    const AppState& state, const ServiceCall& call);

// Whether the request's task has been cancelled (pass it
// `co_await this_coro::cancellation_state`): the client has gone, so a send or
// read that failed with it is no failure of the service, and nobody waits for
// a fallback.
bool client_left(const boost::asio::cancellation_state& state);

// ---- The requests ----

// Sum of the byte lengths of `message_text` of every message: the size estimate
// written into failure log lines.
uint64_t body_bytes(const ChatCompletionRequest& request);

struct RemoteRequest {
  // The upstream's url followed by "/chat/completions", written before the
  // url's query or fragment when it has one.
  std::string url;
  http::ClientRequest request;
  uint64_t body_bytes = 0;
  // Whose credential goes with it: "upstream-config", "client-passthrough" or
  // "none".
  const char* auth_source = "none";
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
