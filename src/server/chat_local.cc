#include "server/chat_local.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "platform/log.h"
#include "server/chat_request.h"
#include "server/log_text.h"
#include "server/whole_answer.h"

namespace tollmark {

using boost::asio::awaitable;

awaitable<Result<http::Response, ProxyError>> call_local_llm(std::shared_ptr<const AppState> state,
                                                             ChatCompletionRequest request) {
  std::string model = request.model;
  auto start = std::chrono::steady_clock::now();
  auto answer =
      co_await fetch_whole_answer(state->client(), local_request(state->config().llm, request));
  if (!answer) {
    const WholeAnswerFailure& failure = answer.error();
    if (failure.sent)
      co_return err(
          ProxyError::upstream("Failed to read local LLM response: " + failure.error.text()));
    if (!client_left(co_await boost::asio::this_coro::cancellation_state))
      log::error(kServerTarget,
                 "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                 log_text(model, kLogNameLimit), seconds_since(start), failure.error.is_connect(),
                 failure.error.is_timeout(), log_text(error_chain(failure.error), kLogTextLimit));
    co_return err(ProxyError::upstream("Failed to call local LLM: " + failure.error.text()));
  }

  if (auto usage = whole_answer_usage(answer->body)) {
    state->stats().write(
        [&](Stats& stats) { stats.record_llm_request(model, usage->input, usage->output); });
  }
  log::info(kServerTarget, "Local LLM complete (model={} elapsed={:.1f}s)",
            log_text(model, kLogNameLimit), seconds_since(start));

  http::Response response;
  response.status = answer->status;
  response.headers.reserve(3);  // and the two cross-origin headers
  response.headers.push_back({"content-type", "application/json"});
  response.body = std::move(answer->body);
  co_return response;
}

}  // namespace tollmark
