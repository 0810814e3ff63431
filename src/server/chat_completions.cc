/*
 * Takes an HTTP chat-completions request from its raw body to a reply. `chat_route` checks the
 * content type, the size and the JSON, then `chat_completions` counts the request, reads the
 * bypass header and sends it down one of three paths. A streamed request goes to `stream_chat`
 * whatever the bypass header says; a bypassed one goes unchanged to its remote upstream; any other
 * is routed by `route_non_streamed`, which may try the local model first and then fall back to
 * `forward_to_upstream`. Remote answers are relayed with their status, rate-limit headers and,
 * except for a bypass, the upstream's request id; errors become responses in `into_answer`.
 */
#include "server/chat_completions.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "config/upstream.h"
#include "pipeline/intent.h"
#include "platform/ascii.h"
#include "platform/http/http_status.h"
#include "platform/log/log.h"
#include "server/answer_headers.h"
#include "server/chat_destination.h"
#include "server/chat_local.h"
#include "server/chat_request.h"
#include "server/chat_stream.h"
#include "server/log_text.h"
#include "server/responses.h"
#include "server/service_call.h"
#include "server/stats.h"

namespace tollmark {
namespace {

using boost::asio::awaitable;

// A success passes its response through; an error becomes the response its own `into_response`
// builds.
std::optional<http::Response> into_answer(Result<http::Response, ProxyError> result) {
  if (result) return std::move(*result);
  return std::move(result).error().into_response();
}

// Only the first header named exactly "x-tollmark-bypass" decides, and a later duplicate is
// ignored. Its value must be printable and equal "true" ignoring case, so "TRUE" bypasses while
// "yes" does not.
bool bypass_requested(const http::Headers& headers) {
  for (const http::Header& header : headers) {
    if (header.name != "x-tollmark-bypass") continue;
    return http::is_printable_header_value(header.value) && iequals(header.value, "true");
  }
  return false;
}

http::Response relayed(WholeAnswer& answer, bool with_request_id) {
  http::Response response = json_response(answer.status, std::move(answer.body));
  copy_rate_limit_headers(answer.headers, response.headers);
  if (with_request_id) {
    if (const std::string* id = request_id(answer.headers))
      response.headers.push_back({"x-tollmark-request-id", *id});
  }
  return response;
}

awaitable<Result<http::Response, ProxyError>> route_non_streamed(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request,
    std::optional<std::string> authorization) {
  // The classification is read for every destination so that the log lines of both fast-routing
  // cases can name the intent and its confidence.
  ChatDestination destination = choose_destination(state->config(), request);
  std::string_view intent = intent_name(destination.classification.intent);
  float confidence = destination.classification.confidence;

  switch (destination.kind) {
    case ChatDestination::Kind::LocalByName:
      co_return co_await call_local_llm(std::move(state), std::move(request));
    case ChatDestination::Kind::FastRouted: {
      // The line puts the trimmed copy's message count beside the client's, e.g. "messages 3/10"
      // when seven messages were left out of the local copy.
      log::info(kServerTarget,
                "Fast routing (non-stream): intent={} conf={:.2f} \u2192 local LLM, messages {}/{}",
                intent, confidence, destination.local_request->messages.size(),
                request.messages.size());
      // `state` is copied, not moved, and only the trimmed copy is moved out: the remote fallback
      // after the switch still needs both `state` and the client's whole request.
      auto local = co_await call_local_llm(state, std::move(*destination.local_request));
      // A client that went away waits for no remote answer either.
      if (local || client_left(co_await boost::asio::this_coro::cancellation_state))
        co_return local;
      log::warn(kServerTarget,
                "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
                log_text(local.error().display(), kLogTextLimit));
      // Leaving the switch reaches the remote call at the end with the client's full request.
      break;
    }
    // No local attempt is made here: no message fitted the local budget, so the request goes
    // straight to the remote upstream.
    case ChatDestination::Kind::NothingFits:
      log::info(kServerTarget,
                "Fast routing (non-stream): intent={} conf={:.2f} \u2014 all {} messages exceed "
                "local budget, falling back",
                intent, confidence, request.messages.size());
      break;
    case ChatDestination::Kind::Remote:
      break;
  }

  co_return co_await forward_to_upstream(std::move(state), std::move(request),
                                         std::move(authorization));
}

}  // namespace

// Accepts "application/json" and any "application/<subtype>+json", ignoring case, parameters after
// ';' and surrounding blanks. "Application/JSON; charset=utf-8" and "application/vnd.api+json"
// pass. "application/+json" fails because the subtype must be longer than the suffix, and
// "text/json" fails on its type.
bool is_json_content_type(std::string_view content_type) {
  // Without a ';', find gives npos and substr(0, npos) keeps the whole value.
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  essence = trim_blanks(essence);
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  constexpr std::string_view kSuffix = "+json";
  return subtype.size() > kSuffix.size() &&
         iequals(subtype.substr(subtype.size() - kSuffix.size()), kSuffix);
}

awaitable<std::optional<http::Response>> chat_route(std::shared_ptr<const AppState> state,
                                                    http::Request& request) {
  // A missing content-type is refused with 415 just like a wrong one, before the size or the body
  // is looked at.
  const std::string* content_type = request.header("content-type");
  if (content_type == nullptr || !is_json_content_type(*content_type))
    co_return plain_text_response(415, "Expected request with `Content-Type: application/json`");
  // Checked after the content type, so a wrong type gives 415 even when the body is too large.
  if (request.body_too_large)
    co_return plain_text_response(413, "Failed to buffer the request body: length limit exceeded");

  auto chat = chat_request_from_json(request.body);
  if (!chat) {
    const JsonReadFailure& failure = chat.error();
    // A syntax failure is a 400; well-formed JSON that does not fit the request record is a 422.
    if (failure.category == JsonReadFailure::Category::Syntax)
      co_return plain_text_response(400,
                                    "Failed to parse the request body as JSON: " + failure.text());
    co_return plain_text_response(
        422, "Failed to deserialize the JSON body into the target type: " + failure.text());
  }
  // The body has been read into the record; its bytes are not needed again.
  std::string().swap(request.body);
  // The headers are still read from `request`; only its body was released.
  co_return into_answer(
      co_await chat_completions(std::move(state), request.headers, std::move(*chat)));
}

awaitable<Result<http::Response, ProxyError>> chat_completions(
    std::shared_ptr<const AppState> state, const http::Headers& headers,
    ChatCompletionRequest request) {
  // The credential is taken once, before any routing, so every path passes on the same value.
  std::optional<std::string> authorization = client_authorization(headers);
  // Counted on entry, before the stream or bypass choice, so requests on every path are included.
  state->requests_processed().write([](uint64_t& count) { ++count; });
  bool bypass = bypass_requested(headers);
  bool stream = request.stream.value_or(false);
  // The shown texts are built only for a line that is written: they cost more
  // than the rest of the line's work, and info lines are usually filtered out.
  if (log::enabled(log::Level::Info, kServerTarget)) {
    log::info(kServerTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}",
              log_text(request.model, kLogNameLimit), request.messages.size(), stream, bypass);
  }

  // The stream check comes first, so a streamed request that also carries the bypass header still
  // takes the stream path.
  if (stream) {
    co_return co_await stream_chat(std::move(state), std::move(request), std::move(authorization));
  }
  if (bypass) {
    co_return co_await forward_bypass(std::move(state), std::move(request),
                                      std::move(authorization));
  }
  co_return co_await route_non_streamed(std::move(state), std::move(request),
                                        std::move(authorization));
}

awaitable<Result<http::Response, ProxyError>> forward_to_upstream(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request,
    std::optional<std::string> client_authorization) {
  // `model` refers into `request`, which lives in this coroutine's frame until it returns, so the
  // log line after the await can still use it.
  const std::string& model = request.model;
  ServiceCall call{CallKind::WholeRemote, &request, &client_authorization, model,
                   std::chrono::steady_clock::now()};
  auto answer = co_await call_for_whole_answer(*state, call);
  if (!answer) co_return err(std::move(answer).error());
  if (log::enabled(log::Level::Info, kServerTarget)) {
    log::info(kServerTarget, "Non-stream complete (model={} elapsed={:.1f}s status={})",
              log_text(model, kLogNameLimit), seconds_since(call.started),
              http::status_line(answer->status));
  }
  co_return relayed(*answer, true);
}

awaitable<Result<http::Response, ProxyError>> forward_bypass(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request,
    std::optional<std::string> client_authorization) {
  // Bypass calls write no line, so `started` is left at its default.
  ServiceCall call{CallKind::Bypass, &request, &client_authorization, request.model};
  auto answer = co_await call_for_whole_answer(*state, call);
  if (!answer) co_return err(std::move(answer).error());
  co_return relayed(*answer, false);
}

}  // namespace tollmark
