/*
 * Answers chat requests that are not streamed. `whole_road` picks a destination and sends the
 * request either to the local model, or to the local model as a trimmed copy with the remote
 * upstream as fallback, or straight to the remote upstream; `forward_bypass` goes to the remote
 * upstream with no routing at all. Each path builds a `ServiceCall` and reads the answer whole
 * through `call_for_whole_answer`, so a failure to send or read becomes the reply's error. Remote
 * answers go back through `relayed_reply` with their status, rate-limit headers and, except for a
 * bypass, the request id; local answers go back as JSON with their status only.
 */
#include "server/chat/whole_road.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "platform/http/http_status.h"
#include "platform/log/log.h"
#include "server/chat/answer.h"
#include "server/chat/log_text.h"
#include "server/chat/routing.h"
#include "server/chat/service_call.h"
#include "server/responses.h"

namespace tollmark {
namespace {

using boost::asio::awaitable;

// A remote upstream's whole answer as the client's reply.
http::Response relayed_reply(WholeAnswer& answer, bool with_request_id) {
  http::Response response = json_response(answer.status, std::move(answer.body));
  copy_rate_limit_headers(answer.headers, response.headers);
  // The extra header is added only when the upstream's headers carry a request id; a bypass passes
  // false and never gets it.
  if (with_request_id) {
    if (const std::string* id = request_id(answer.headers))
      response.headers.push_back({"x-tollmark-request-id", *id});
  }
  return response;
}

awaitable<Reply> call_local_llm(std::shared_ptr<const AppState> state,
                                ChatCompletionRequest request) {
  const std::string& model = request.model;
  // The start time is taken just before the call, so the logged elapsed time covers sending and
  // reading the whole body.
  ServiceCall call{CallKind::WholeLocal, &request, nullptr, model,
                   std::chrono::steady_clock::now()};
  auto answer = co_await call_for_whole_answer(*state, call);
  if (!answer) co_return err(std::move(answer).error());
  log::info(kServerTarget, "Local LLM complete (model={} elapsed={:.1f}s)",
            log_text(model, kLogNameLimit), seconds_since(call.started));
  co_return json_response(answer->status, std::move(answer->body));
}

awaitable<Reply> forward_to_upstream(std::shared_ptr<const AppState> state,
                                     ChatCompletionRequest request,
                                     std::optional<std::string> client_authorization) {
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
  co_return relayed_reply(*answer, true);
}

}  // namespace

awaitable<Reply> whole_road(std::shared_ptr<const AppState> state, ChatCompletionRequest request,
                            std::optional<std::string> authorization) {
  ChatDestination destination = choose_destination(state->config(), request);
  log_fast_routing(destination, request.messages.size(), ChatRoad::Whole);
  if (destination.kind == ChatDestination::Kind::LocalByName)
    co_return co_await call_local_llm(std::move(state), std::move(request));
  if (destination.kind == ChatDestination::Kind::FastRouted) {
    // `state` is copied, not moved, and only the trimmed copy is moved out, because the remote
    // fallback below still needs both `state` and the client's whole `request`.
    auto local = co_await call_local_llm(state, std::move(*destination.local_request));
    // A client that went away waits for no remote answer either.
    if (local || client_left(co_await boost::asio::this_coro::cancellation_state)) co_return local;
    // Only a failed local call from a client that is still connected gets here; the failure is
    // logged and the request falls through to the remote upstream.
    log_fast_route_failed(local.error());
  }
  co_return co_await forward_to_upstream(std::move(state), std::move(request),
                                         std::move(authorization));
}

awaitable<Reply> forward_bypass(std::shared_ptr<const AppState> state,
                                ChatCompletionRequest request,
                                std::optional<std::string> client_authorization) {
  // Bypass calls write no line, so `started` is left at its default.
  ServiceCall call{CallKind::Bypass, &request, &client_authorization, request.model};
  auto answer = co_await call_for_whole_answer(*state, call);
  if (!answer) co_return err(std::move(answer).error());
  co_return relayed_reply(*answer, false);
}

}  // namespace tollmark
