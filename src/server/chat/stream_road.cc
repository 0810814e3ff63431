#include "server/chat/stream_road.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string_view>
#include <utility>

#include "platform/http/http_status.h"
#include "platform/log/log.h"
#include "platform/utf8.h"
#include "server/chat/answer.h"
#include "server/chat/log_text.h"
#include "server/chat/routing.h"
#include "server/chat/service_call.h"
#include "server/chat/stream_body.h"
#include "server/responses.h"

namespace tollmark {
namespace {

using boost::asio::awaitable;

// What one streamed request carries through its first attempt and a fallback.
struct StreamedRequest {
  std::shared_ptr<const AppState> state;
  // The request as the client sent it, asked for usage: the body of a remote
  // first attempt and of every fallback, which goes out with the client's own
  // model and all its messages. Its model names the request in every log line.
  ChatCompletionRequest client;
  std::string shown_model;  // the client's model, safe for a log line
  std::optional<std::string> authorization;
  std::chrono::steady_clock::time_point started{};
};

// A call with the client's own request, to its remote upstream.
ServiceCall remote_call(const StreamedRequest& streamed, CallKind kind) {
  return {kind, &streamed.client, &streamed.authorization, streamed.client.model, streamed.started};
}

// The answer's body relayed as server-sent events through the usage scanner,
// under the answer's own status, whatever it is.
http::Response streamed_reply(const AppState& state, http::ClientResponse answer, std::string model,
                              bool local) {
  http::Response response;
  response.status = answer.status();
  response.headers = {
      {"content-type", "text/event-stream"},
      {"cache-control", "no-cache"},
      {"x-accel-buffering", "no"},
  };
  copy_rate_limit_headers(answer.headers(), response.headers);
  response.stream = std::make_unique<UsageScanner>(std::move(answer), state.shared_stats(),
                                                   std::move(model), local);
  return response;
}

// The body of an answer read whole; a failure to read it gives nothing.
awaitable<std::string> body_or_empty(http::ClientResponse& answer) {
  auto body = co_await answer.read_all();
  co_return body ? std::move(body).value() : std::string();
}

// Options without "include_usage" ask for usage as no options do; their other
// keys go on as they came. Asked before routing, so that the local copy and
// every fallback ask alike.
void ask_for_usage(ChatCompletionRequest& request) {
  if (!request.stream_options) request.stream_options.emplace();
  if (!request.stream_options->include_usage) request.stream_options->include_usage = true;
}

// Counted before anything is sent, so that a stream that fails or falls back
// stays counted, once.
void count_stream(const StreamedRequest& streamed, bool local) {
  const AppState& state = *streamed.state;
  state.stats().write([&](Stats& stats) {
    if (local) {
      stats.record_llm_stream(state.config().llm.model);
    } else {
      stats.record_remote_stream(streamed.client.model);
    }
  });
}

// An answer that no fallback follows, relayed as a stream whatever its status.
http::Response relayed_stream(const StreamedRequest& streamed, http::ClientResponse answer,
                              bool local) {
  const unsigned status = answer.status();
  if (status < 200 || status > 299) {
    log::error(kServerTarget, "Stream upstream returned non-2xx: {} (model={} local={})",
               http::status_line(status), streamed.shown_model, local);
  }
  const std::string& model = local ? streamed.state->config().llm.model : streamed.client.model;
  return streamed_reply(*streamed.state, std::move(answer), model, local);
}

// The client's own request to its remote upstream, after the local model
// could not be reached: relayed as a stream whatever its status.
awaitable<Reply> failed_send_fallback(StreamedRequest& streamed) {
  ServiceCall call = remote_call(streamed, CallKind::SendFallback);
  auto sent = co_await call_service(*streamed.state, call);
  if (!sent) co_return err(std::move(sent).error());
  co_return streamed_reply(*streamed.state, std::move(sent).value(), streamed.client.model, false);
}

// The client's own request to its remote upstream, after the local model's
// context overflowed: relayed as a stream when it succeeds, else its body is
// the client's reply, as JSON.
awaitable<Reply> context_overflow_fallback(StreamedRequest& streamed) {
  ServiceCall call = remote_call(streamed, CallKind::OverflowFallback);
  auto sent = co_await call_service(*streamed.state, call);
  if (!sent) co_return err(std::move(sent).error());
  http::ClientResponse answer = std::move(sent).value();
  unsigned status = answer.status();
  if (status >= 200 && status <= 299) {
    log::error(kServerTarget, "Fallback to remote succeeded: status={}", http::status_line(status));
    co_return streamed_reply(*streamed.state, std::move(answer), streamed.client.model, false);
  }
  std::string body = co_await body_or_empty(answer);
  if (!client_left(co_await boost::asio::this_coro::cancellation_state)) {
    log::error(kServerTarget, "Fallback to remote failed: status={} body={}",
               http::status_line(status), log_text(lossy_utf8(body), kLogTextLimit));
  }
  co_return json_response(status, std::move(body));
}

// A local 400 that speaks of the context length goes on to the remote
// upstream; any other is the client's reply, as JSON.
awaitable<Reply> local_400(StreamedRequest& streamed, http::ClientResponse& answer) {
  std::string body = co_await body_or_empty(answer);
  if (client_left(co_await boost::asio::this_coro::cancellation_state))
    co_return json_response(400, std::move(body));
  std::string text = lossy_utf8(body);
  log::error(kServerTarget, "Local LLM 400 (model={}): {}", streamed.shown_model,
             log_text(text, kLogTextLimit));
  if (text.find("exceed") != std::string::npos || text.find("context") != std::string::npos) {
    log::error(kServerTarget, "Context overflow \u2014 falling back to remote for model={}",
               streamed.shown_model);
    co_return co_await context_overflow_fallback(streamed);
  }
  co_return json_response(400, std::move(body));
}

awaitable<Reply> local_attempt(StreamedRequest& streamed, const ChatCompletionRequest& attempt) {
  ServiceCall call{CallKind::StreamLocal, &attempt, nullptr, streamed.client.model,
                   streamed.started};
  auto sent = co_await call_service(*streamed.state, call);
  if (!sent) {
    // Cancelled because the client went away: nothing failed that a fallback
    // could help with.
    if (client_left(co_await boost::asio::this_coro::cancellation_state))
      co_return err(std::move(sent).error());
    co_return co_await failed_send_fallback(streamed);
  }
  http::ClientResponse answer = std::move(sent).value();
  if (answer.status() == 400) co_return co_await local_400(streamed, answer);
  co_return relayed_stream(streamed, std::move(answer), true);
}

awaitable<Reply> remote_attempt(StreamedRequest& streamed) {
  ServiceCall call = remote_call(streamed, CallKind::StreamRemote);
  auto sent = co_await call_service(*streamed.state, call);
  if (!sent) co_return err(std::move(sent).error());
  co_return relayed_stream(streamed, std::move(sent).value(), false);
}

}  // namespace

awaitable<Reply> stream_road(std::shared_ptr<const AppState> state, ChatCompletionRequest request,
                             std::optional<std::string> client_authorization) {
  std::string shown_model = log_text(request.model, kLogNameLimit);
  StreamedRequest streamed{std::move(state), std::move(request), std::move(shown_model),
                           std::move(client_authorization)};
  const Config& config = streamed.state->config();
  ask_for_usage(streamed.client);

  ChatDestination destination = choose_destination(config, streamed.client);
  log_fast_routing(destination, streamed.client.messages.size(), ChatRoad::Stream);
  const bool local = destination.local();
  count_stream(streamed, local);
  streamed.started = std::chrono::steady_clock::now();

  if (!local) co_return co_await remote_attempt(streamed);
  // A local attempt keeps the client's request apart for its fallbacks; only
  // fast routing made a copy, and only of what fits.
  const ChatCompletionRequest& attempt =
      destination.local_request ? *destination.local_request : streamed.client;
  co_return co_await local_attempt(streamed, attempt);
}

}  // namespace tollmark
