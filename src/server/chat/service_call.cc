#include "server/chat/service_call.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "config/upstream.h"
#include "pipeline/intent.h"
#include "platform/http/http_url.h"
#include "platform/log/log.h"
#include "server/chat/answer.h"
#include "server/chat/log_text.h"
#include "server/chat/probe.h"
#include "server/stats.h"

namespace tollmark {
namespace {

using boost::asio::awaitable;

// What sets one kind of call apart from the others.
struct Traits {
  bool local = false;  // to `llm.endpoint`, else to the upstream that serves the model
  // Put before the client's error text: no answer came; a whole answer's body
  // could not be read.
  std::string_view call_failed = "Failed to call upstream: ";
  std::string_view read_failed = "Failed to read upstream response: ";
  // The head of a streamed answer gives its rate limits to the statistics:
  // always, or only when its status is in 2xx (a fallback's refusal is read
  // as a body, not relayed). A whole answer gives them with its usage.
  enum class RateLimits { Never, Always, On2xx } head_rate_limits = RateLimits::Never;
};

constexpr Traits traits(CallKind kind) {
  switch (kind) {
    case CallKind::WholeLocal:
      return {.local = true,
              .call_failed = "Failed to call local LLM: ",
              .read_failed = "Failed to read local LLM response: "};
    case CallKind::WholeRemote:
    case CallKind::Bypass:
      return {};
    case CallKind::StreamLocal:
      return {.local = true};
    case CallKind::StreamRemote:
      return {.head_rate_limits = Traits::RateLimits::Always};
    case CallKind::SendFallback:
      return {.call_failed = "Fallback to remote stream failed: ",
              .head_rate_limits = Traits::RateLimits::Always};
    case CallKind::OverflowFallback:
      return {.call_failed = "Fallback to remote failed: ",
              .head_rate_limits = Traits::RateLimits::On2xx};
  }
  return {};
}

// `url` with `suffix` written right after its path: before the first '?' or
// '#', which ends the path and, where it comes first, the authority too (curl
// reads "http://u?x@host" as the host "u"), so it is never inside a host or
// its user information. A URL with neither is joined as plain text, whatever
// its last character.
std::string join_path(const std::string& url, std::string_view suffix) {
  std::string joined = url;
  joined.insert(std::min(url.find_first_of("?#"), url.size()), suffix);
  return joined;
}

RemoteRequest outgoing(const AppState& state, const ServiceCall& call) {
  if (!traits(call.kind).local)
    return remote_request(state.config(), *call.request, *call.authorization);
  RemoteRequest local;
  local.request = local_request(state.config().llm, *call.request);
  return local;
}

// The line of a send that got no answer, for the kinds that write one.
void log_failed_send(const ServiceCall& call, const RemoteRequest& sent,
                     const http::HttpClientError& error) {
  switch (call.kind) {
    case CallKind::WholeLocal:
      log::error(
          kServerTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
          log_text(call.model, kLogNameLimit), seconds_since(call.started), error.is_connect(),
          error.is_timeout(), log_text(error_chain(error), kLogTextLimit));
      return;
    case CallKind::WholeRemote:
      log::error(kServerTarget,
                 "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                 "timeout={}): {}",
                 log_text(call.model, kLogNameLimit), seconds_since(call.started), sent.body_bytes,
                 error.is_connect(), error.is_timeout(),
                 log_text(error_chain(error), kLogTextLimit));
      return;
    case CallKind::StreamLocal:
      log::error(kServerTarget,
                 "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} "
                 "\u2014 falling back to remote",
                 log_text(call.model, kLogNameLimit), seconds_since(call.started),
                 error.is_connect(), error.is_timeout(),
                 log_text(error_chain(error), kLogTextLimit));
      return;
    case CallKind::StreamRemote:
      log::error(kServerTarget,
                 "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                 "timeout={} body={} decode={}): {} | debug: {}",
                 log_text(call.model, kLogNameLimit), seconds_since(call.started), sent.body_bytes,
                 error.is_connect(), error.is_timeout(), error.is_body(), error.is_decode(),
                 log_text(error_chain(error), kLogTextLimit),
                 log_text(error.debug(), kLogTextLimit));
      return;
    case CallKind::Bypass:
    case CallKind::SendFallback:
    case CallKind::OverflowFallback:
      return;
  }
}

// A send that got no answer: its line and probe unless the client has gone,
// and its error.
awaitable<ProxyError> failed_send(const ServiceCall& call, const RemoteRequest& sent,
                                  const http::HttpClientError& error) {
  if (!client_left(co_await boost::asio::this_coro::cancellation_state)) {
    log_failed_send(call, sent, error);
    if (call.kind == CallKind::StreamRemote) {
      if (std::optional<std::string> address = probe_address(sent.url))
        spawn_tcp_probe(co_await boost::asio::this_coro::executor, *address);
    }
  }
  co_return ProxyError::upstream(std::string(traits(call.kind).call_failed) + error.text());
}

// What a whole answer counts, in one write: the statistics' lock is taken once
// per answer.
void count_whole_answer(const AppState& state, CallKind kind, const std::string& model,
                        const WholeAnswer& answer) {
  std::optional<Usage> usage = whole_answer_usage(answer.body);
  if (kind == CallKind::WholeLocal) {
    if (usage) {
      state.stats().write(
          [&](Stats& stats) { stats.record_llm_request(model, usage->input, usage->output); });
    }
    return;
  }
  state.stats().write([&](Stats& stats) {
    if (kind == CallKind::Bypass) {
      Usage counted = usage.value_or(Usage{});
      stats.record_bypass_request(model);
      stats.record_bypass_tokens(model, counted.input, counted.output);
    } else if (usage) {
      stats.record_remote_request(model, usage->input, usage->output);
    }
    stats.record_rate_limits(model, answer.headers);
  });
}

}  // namespace

awaitable<Result<http::ClientResponse, ProxyError>> call_service(const AppState& state,
                                                                 const ServiceCall& call) {
  RemoteRequest sent = outgoing(state, call);
  if (call.kind == CallKind::OverflowFallback) {
    log::error(kServerTarget, "Fallback request: url={} model={} auth_source={}",
               log_text(http::display_url(sent.url), kLogTextLimit),
               log_text(call.model, kLogNameLimit), sent.auth_source);
  }
  auto answer = co_await state.client().send(std::move(sent.request));
  if (!answer) co_return err(co_await failed_send(call, sent, answer.error()));

  const Traits::RateLimits rate_limits = traits(call.kind).head_rate_limits;
  const unsigned status = answer->status();
  if (rate_limits == Traits::RateLimits::Always ||
      (rate_limits == Traits::RateLimits::On2xx && status >= 200 && status <= 299)) {
    state.stats().write(
        [&](Stats& stats) { stats.record_rate_limits(call.request->model, answer->headers()); });
  }
  co_return std::move(answer).value();
}

awaitable<Result<WholeAnswer, ProxyError>> call_for_whole_answer(const AppState& state,
                                                                 const ServiceCall& call) {
  auto calling = call_service(state, call);
  auto answer = co_await std::move(calling);
  if (!answer) co_return err(std::move(answer).error());
  http::ClientResponse& response = *answer;
  auto body = co_await response.read_all();
  if (!body) {
    co_return err(
        ProxyError::upstream(std::string(traits(call.kind).read_failed) + body.error().text()));
  }
  WholeAnswer whole{response.status(), response.headers(), std::move(*body)};
  count_whole_answer(state, call.kind, call.request->model, whole);
  co_return whole;
}

bool client_left(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

uint64_t body_bytes(const ChatCompletionRequest& request) {
  uint64_t total = 0;
  for (const ChatMessage& message : request.messages) {
    if (const std::string* text = message.content.if_plain()) {
      total += text->size();
    } else {
      total += message_text(message.content).size();
    }
  }
  return total;
}

RemoteRequest remote_request(const Config& config, const ChatCompletionRequest& request,
                             const std::optional<std::string>& client_authorization) {
  UpstreamTarget target = upstream_for_model(config, request.model);
  RemoteRequest remote;
  remote.url = join_path(target.url, "/chat/completions");
  remote.body_bytes = body_bytes(request);

  http::Headers headers;
  headers.reserve(3);
  headers.push_back({"content-type", "application/json"});
  if (target.api_key) {
    headers.push_back({"authorization", "Bearer " + *target.api_key});
    remote.auth_source = "upstream-config";
  } else if (client_authorization) {
    headers.push_back({"authorization", *client_authorization});
    remote.auth_source = "client-passthrough";
  }
  if (target.user_agent) headers.push_back({"user-agent", std::move(*target.user_agent)});
  remote.request =
      http::ClientRequest("POST", remote.url, std::move(headers), chat_request_to_json(request));
  return remote;
}

http::ClientRequest local_request(const LlmConfig& llm, const ChatCompletionRequest& request) {
  http::Headers headers;
  headers.push_back({"content-type", "application/json"});
  return http::ClientRequest("POST", llm.endpoint, std::move(headers),
                             chat_request_to_json(request));
}

}  // namespace tollmark
