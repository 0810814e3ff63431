#include "server/chat_local.h"

#include <chrono>
#include <string>
#include <utility>

#include "platform/log/log.h"
#include "server/chat_exchange.h"
#include "server/chat_request.h"
#include "server/log_text.h"
#include "server/responses.h"
#include "server/whole_answer.h"

namespace tollmark {

using boost::asio::awaitable;

awaitable<Result<http::Response, ProxyError>> call_local_llm(std::shared_ptr<const AppState> state,
                                                             ChatCompletionRequest request) {
  const std::string& model = request.model;
  auto start = std::chrono::steady_clock::now();
  WholeExchange exchange{
      "Failed to call local LLM: ", "Failed to read local LLM response: ",
      [&](const http::HttpClientError& error) {
        log::error(kServerTarget,
                   "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                   log_text(model, kLogNameLimit), seconds_since(start), error.is_connect(),
                   error.is_timeout(), log_text(error_chain(error), kLogTextLimit));
      }};
  auto exchanging = exchange_whole_answer(
      state->client(), local_request(state->config().llm, request), std::move(exchange));
  auto answer = co_await std::move(exchanging);
  if (!answer) co_return err(std::move(answer).error());

  if (auto usage = whole_answer_usage(answer->body)) {
    state->stats().write(
        [&](Stats& stats) { stats.record_llm_request(model, usage->input, usage->output); });
  }
  log::info(kServerTarget, "Local LLM complete (model={} elapsed={:.1f}s)",
            log_text(model, kLogNameLimit), seconds_since(start));

  co_return json_response(answer->status, std::move(answer->body));
}

}  // namespace tollmark
