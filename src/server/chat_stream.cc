#include "server/chat_stream.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string_view>
#include <utility>

#include "config/upstream.h"
#include "pipeline/intent.h"
#include "platform/http/http_status.h"
#include "platform/http/http_url.h"
#include "platform/log/log.h"
#include "platform/utf8.h"
#include "server/answer_headers.h"
#include "server/chat_destination.h"
#include "server/chat_request.h"
#include "server/log_text.h"
#include "server/probe.h"
#include "server/responses.h"
#include "server/usage_scanner.h"

namespace tollmark {
namespace {

using boost::asio::awaitable;
using Answer = Result<http::Response, ProxyError>;

// What one streamed request carries through its first attempt and a fallback.
struct Road {
  std::shared_ptr<const AppState> state;
  // The request as the client sent it, asked for usage: the body of a remote
  // first attempt and of every fallback, which goes out with the client's own
  // model and all its messages. Its model names the request in every log line.
  ChatCompletionRequest client;
  std::string shown_model;  // the client's model, safe for a log line
  std::optional<std::string> authorization;
  std::chrono::steady_clock::time_point started{};
};

// The answer's body relayed as server-sent events through the usage scanner,
// under the answer's own status, whatever it is.
http::Response streamed_response(const AppState& state, http::ClientResponse answer,
                                 std::string model, bool local) {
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

void record_rate_limits(const AppState& state, const std::string& model,
                        const http::Headers& headers) {
  state.stats().write([&](Stats& stats) { stats.record_rate_limits(model, headers); });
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

void log_fast_routing(const ChatDestination& destination, std::size_t count) {
  std::string_view intent = intent_name(destination.classification.intent);
  float confidence = destination.classification.confidence;
  if (destination.kind == ChatDestination::Kind::NothingFits) {
    log::info(kServerTarget,
              "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, "
              "falling back to remote",
              intent, confidence, count);
  } else if (destination.kind == ChatDestination::Kind::FastRouted) {
    log::info(kServerTarget, "Fast routing: intent={} conf={:.2f} \u2192 local LLM, messages {}/{}",
              intent, confidence, destination.local_request->messages.size(), count);
  }
}

// Counted before anything is sent, so that a stream that fails or falls back
// stays counted, once.
void count_stream(const Road& road, bool local) {
  const AppState& state = *road.state;
  state.stats().write([&](Stats& stats) {
    if (local) {
      stats.record_llm_stream(state.config().llm.model);
    } else {
      stats.record_remote_stream(road.client.model);
    }
  });
}

// An answer that no fallback follows, relayed as a stream whatever its status.
http::Response relayed_stream(const Road& road, http::ClientResponse answer, bool local) {
  const unsigned status = answer.status();
  if (status < 200 || status > 299) {
    log::error(kServerTarget, "Stream upstream returned non-2xx: {} (model={} local={})",
               http::status_line(status), road.shown_model, local);
  }
  const std::string& model = local ? road.state->config().llm.model : road.client.model;
  return streamed_response(*road.state, std::move(answer), model, local);
}

awaitable<Answer> failed_send_fallback(Road& road) {
  const AppState& state = *road.state;
  RemoteRequest remote = remote_request(state.config(), road.client, road.authorization);
  auto sent = co_await state.client().send(std::move(remote.request));
  if (!sent) {
    co_return err(ProxyError::upstream("Fallback to remote stream failed: " + sent.error().text()));
  }
  http::ClientResponse answer = std::move(sent).value();
  record_rate_limits(state, road.client.model, answer.headers());
  co_return streamed_response(state, std::move(answer), road.client.model, false);
}

awaitable<Answer> context_overflow_fallback(Road& road) {
  const AppState& state = *road.state;
  UpstreamTarget target = upstream_for_model(state.config(), road.client.model);
  const char* auth_source = target.api_key       ? "upstream-config"
                            : road.authorization ? "client-passthrough"
                                                 : "none";
  RemoteRequest remote = remote_request(state.config(), road.client, road.authorization);
  log::error(kServerTarget, "Fallback request: url={} model={} auth_source={}",
             log_text(http::display_url(remote.url), kLogTextLimit), road.shown_model, auth_source);
  auto sent = co_await state.client().send(std::move(remote.request));
  if (!sent)
    co_return err(ProxyError::upstream("Fallback to remote failed: " + sent.error().text()));
  http::ClientResponse answer = std::move(sent).value();
  unsigned status = answer.status();
  if (status >= 200 && status <= 299) {
    log::error(kServerTarget, "Fallback to remote succeeded: status={}", http::status_line(status));
    record_rate_limits(state, road.client.model, answer.headers());
    co_return streamed_response(state, std::move(answer), road.client.model, false);
  }
  std::string body = co_await body_or_empty(answer);
  if (!client_left(co_await boost::asio::this_coro::cancellation_state)) {
    log::error(kServerTarget, "Fallback to remote failed: status={} body={}",
               http::status_line(status), log_text(lossy_utf8(body), kLogTextLimit));
  }
  co_return json_response(status, std::move(body));
}

// A local 400 that speaks of the context length goes on to the remote
// upstream; any other is the client's answer, as JSON.
awaitable<Answer> local_400(Road& road, http::ClientResponse& answer) {
  std::string body = co_await body_or_empty(answer);
  if (client_left(co_await boost::asio::this_coro::cancellation_state))
    co_return json_response(400, std::move(body));
  std::string text = lossy_utf8(body);
  log::error(kServerTarget, "Local LLM 400 (model={}): {}", road.shown_model,
             log_text(text, kLogTextLimit));
  if (text.find("exceed") != std::string::npos || text.find("context") != std::string::npos) {
    log::error(kServerTarget, "Context overflow \u2014 falling back to remote for model={}",
               road.shown_model);
    co_return co_await context_overflow_fallback(road);
  }
  co_return json_response(400, std::move(body));
}

awaitable<Answer> local_attempt(Road& road, http::ClientRequest outgoing) {
  auto sent = co_await road.state->client().send(std::move(outgoing));
  if (!sent) {
    const http::HttpClientError& error = sent.error();
    // Cancelled because the client went away: nothing failed that a log
    // line or a fallback could help with.
    if (client_left(co_await boost::asio::this_coro::cancellation_state))
      co_return err(ProxyError::upstream("Failed to call upstream: " + error.text()));
    log::error(kServerTarget,
               "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} "
               "\u2014 falling back to remote",
               road.shown_model, seconds_since(road.started), error.is_connect(),
               error.is_timeout(), log_text(error_chain(error), kLogTextLimit));
    co_return co_await failed_send_fallback(road);
  }
  http::ClientResponse answer = std::move(sent).value();
  if (answer.status() == 400) co_return co_await local_400(road, answer);
  co_return relayed_stream(road, std::move(answer), true);
}

awaitable<Answer> remote_attempt(Road& road) {
  const AppState& state = *road.state;
  RemoteRequest remote = remote_request(state.config(), road.client, road.authorization);
  auto sent = co_await state.client().send(std::move(remote.request));
  if (!sent) {
    const http::HttpClientError& error = sent.error();
    // As above: a client that went away gets no log line and no probe.
    if (!client_left(co_await boost::asio::this_coro::cancellation_state)) {
      log::error(kServerTarget,
                 "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                 "timeout={} body={} decode={}): {} | debug: {}",
                 road.shown_model, seconds_since(road.started), remote.body_bytes,
                 error.is_connect(), error.is_timeout(), error.is_body(), error.is_decode(),
                 log_text(error_chain(error), kLogTextLimit),
                 log_text(error.debug(), kLogTextLimit));
      if (std::optional<std::string> address = probe_address(remote.url))
        spawn_tcp_probe(co_await boost::asio::this_coro::executor, *address);
    }
    co_return err(ProxyError::upstream("Failed to call upstream: " + error.text()));
  }
  http::ClientResponse answer = std::move(sent).value();
  record_rate_limits(state, road.client.model, answer.headers());
  co_return relayed_stream(road, std::move(answer), false);
}

}  // namespace

awaitable<Answer> stream_chat(std::shared_ptr<const AppState> state, ChatCompletionRequest request,
                              std::optional<std::string> client_authorization) {
  std::string shown_model = log_text(request.model, kLogNameLimit);
  Road road{std::move(state), std::move(request), std::move(shown_model),
            std::move(client_authorization)};
  const Config& config = road.state->config();
  ask_for_usage(road.client);

  ChatDestination destination = choose_destination(config, road.client);
  log_fast_routing(destination, road.client.messages.size());
  const bool local = destination.local();
  count_stream(road, local);
  road.started = std::chrono::steady_clock::now();

  if (!local) co_return co_await remote_attempt(road);
  // A local attempt keeps the client's request apart for its fallbacks; only
  // fast routing made a copy, and only of what fits.
  const ChatCompletionRequest& attempt =
      destination.local_request ? *destination.local_request : road.client;
  http::ClientRequest outgoing = local_request(config.llm, attempt);
  co_return co_await local_attempt(road, std::move(outgoing));
}

}  // namespace tollmark
