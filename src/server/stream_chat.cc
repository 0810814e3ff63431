#include "server/stream_chat.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "config/upstream.h"
#include "pipeline/intent.h"
#include "platform/http_status.h"
#include "platform/http_url.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "server/answer_headers.h"
#include "server/chat_request.h"
#include "server/log_text.h"
#include "server/probe.h"
#include "server/usage_scanner.h"

namespace tollmark {
namespace {

using boost::asio::awaitable;
using Answer = Result<http::Response, ProxyError>;

// What one streamed request carries through its first attempt and a fallback.
struct Road {
  std::shared_ptr<const AppState> state;
  std::string requested_model;  // names the request in every log line
  std::string shown_model;      // the same, safe for a log line
  ChatCompletionRequest working;
  std::vector<ChatMessage> kept_messages;  // the client's messages, untrimmed
  std::optional<std::string> kept_authorization;
};

http::Response json_response(unsigned status, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.push_back({"content-type", "application/json"});
  response.body = std::move(body);
  return response;
}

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

// The client's own model and all its messages, for a remote upstream; every
// other field (the stream-options default included) as the first attempt had it.
ChatCompletionRequest fallback_request(const Road& road) {
  ChatCompletionRequest request = clone_chat_request(road.working);
  request.model = road.requested_model;
  request.messages = clone_messages(road.kept_messages);
  return request;
}

awaitable<Answer> failed_send_fallback(Road& road) {
  const AppState& state = *road.state;
  RemoteRequest remote =
      remote_request(state.config(), fallback_request(road), road.kept_authorization);
  auto sent = co_await state.client().send(std::move(remote.request));
  if (!sent) {
    co_return err(ProxyError::upstream("Fallback to remote stream failed: " + sent.error().text()));
  }
  http::ClientResponse answer = std::move(sent).value();
  record_rate_limits(state, road.requested_model, answer.headers());
  co_return streamed_response(state, std::move(answer), road.requested_model, false);
}

awaitable<Answer> context_overflow_fallback(Road& road) {
  const AppState& state = *road.state;
  ChatCompletionRequest request = fallback_request(road);
  UpstreamTarget target = upstream_for_model(state.config(), request.model);
  const char* auth_source = target.api_key            ? "upstream-config"
                            : road.kept_authorization ? "client-passthrough"
                                                      : "none";
  RemoteRequest remote = remote_request(state.config(), request, road.kept_authorization);
  log::error(kServerTarget, "Fallback request: url={} model={} auth_source={}",
             log_text(http::display_url(remote.url), kLogTextLimit), road.shown_model, auth_source);
  auto sent = co_await state.client().send(std::move(remote.request));
  if (!sent)
    co_return err(ProxyError::upstream("Fallback to remote failed: " + sent.error().text()));
  http::ClientResponse answer = std::move(sent).value();
  unsigned status = answer.status();
  if (status >= 200 && status <= 299) {
    log::error(kServerTarget, "Fallback to remote succeeded: status={}", http::status_line(status));
    record_rate_limits(state, road.requested_model, answer.headers());
    co_return streamed_response(state, std::move(answer), road.requested_model, false);
  }
  std::string body = co_await body_or_empty(answer);
  if (!client_left(co_await boost::asio::this_coro::cancellation_state)) {
    log::error(kServerTarget, "Fallback to remote failed: status={} body={}",
               http::status_line(status), log_text(lossy_utf8(body), kLogTextLimit));
  }
  co_return json_response(status, std::move(body));
}

}  // namespace

awaitable<Answer> stream_chat(std::shared_ptr<const AppState> state, ChatCompletionRequest request,
                              std::optional<std::string> client_authorization) {
  const Config& config = state->config();
  Road road{state,
            request.model,
            log_text(request.model, kLogNameLimit),
            std::move(request),
            {},
            std::move(client_authorization)};
  road.kept_messages = clone_messages(road.working.messages);
  Classification classification = classify_intent(road.working.messages);

  if (road.working.model != config.llm.model &&
      fast_routing_selects(config.routing, classification)) {
    FastRoute route = fast_route(config.llm, road.working);
    std::size_t count = road.working.messages.size();
    if (!route.local_request) {
      log::info(kServerTarget,
                "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, "
                "falling back to remote",
                intent_name(classification.intent), classification.confidence, count);
    } else {
      log::info(kServerTarget,
                "Fast routing: intent={} conf={:.2f} \u2192 local LLM, messages {}/{}",
                intent_name(classification.intent), classification.confidence,
                route.local_request->messages.size(), count);
      road.working = std::move(*route.local_request);
    }
  }
  const bool local = road.working.model == config.llm.model;

  state->stats().write([&](Stats& stats) {
    if (local) {
      stats.record_llm_stream(config.llm.model);
    } else {
      stats.record_remote_stream(road.requested_model);
    }
  });
  const auto started = std::chrono::steady_clock::now();

  // Options without "include_usage" ask for usage as no options do; their
  // other keys go on as they came.
  if (!road.working.stream_options) road.working.stream_options.emplace();
  if (!road.working.stream_options->include_usage)
    road.working.stream_options->include_usage = true;

  uint64_t sent_bytes = body_bytes(road.working);
  http::ClientRequest outgoing;
  std::string remote_url;  // what the probe reads its host from
  if (local) {
    outgoing = local_request(config.llm, road.working);
  } else {
    RemoteRequest remote = remote_request(config, road.working, road.kept_authorization);
    remote_url = std::move(remote.url);
    outgoing = std::move(remote.request);
  }

  auto sent = co_await state->client().send(std::move(outgoing));
  if (!sent) {
    const http::HttpClientError& error = sent.error();
    // Cancelled because the client went away: nothing failed that a log
    // line, a fallback or a probe could help with.
    if (client_left(co_await boost::asio::this_coro::cancellation_state))
      co_return err(ProxyError::upstream("Failed to call upstream: " + error.text()));
    if (local) {
      log::error(kServerTarget,
                 "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} "
                 "\u2014 falling back to remote",
                 road.shown_model, seconds_since(started), error.is_connect(), error.is_timeout(),
                 log_text(error_chain(error), kLogTextLimit));
      co_return co_await failed_send_fallback(road);
    }
    log::error(kServerTarget,
               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
               "timeout={} body={} decode={}): {} | debug: {}",
               road.shown_model, seconds_since(started), sent_bytes, error.is_connect(),
               error.is_timeout(), error.is_body(), error.is_decode(),
               log_text(error_chain(error), kLogTextLimit), log_text(error.debug(), kLogTextLimit));
    if (std::optional<std::string> address = probe_address(remote_url))
      spawn_tcp_probe(co_await boost::asio::this_coro::executor, *address);
    co_return err(ProxyError::upstream("Failed to call upstream: " + error.text()));
  }

  http::ClientResponse answer = std::move(sent).value();
  const unsigned status = answer.status();
  if (!local) record_rate_limits(*state, road.requested_model, answer.headers());

  if (local && status == 400) {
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

  if (status < 200 || status > 299) {
    log::error(kServerTarget, "Stream upstream returned non-2xx: {} (model={} local={})",
               http::status_line(status), road.shown_model, local);
  }
  if (local) co_return streamed_response(*state, std::move(answer), config.llm.model, true);
  co_return streamed_response(*state, std::move(answer), road.requested_model, false);
}

}  // namespace tollmark
