/*
 * Wraps the whole-answer fetch so that both of its failures, an answer whose body could not be
 * read and a send that got no answer, become Upstream errors that begin with the caller's own
 * prefix.
 */
#include "server/chat_exchange.h"

#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>

#include "server/chat_request.h"

namespace tollmark {

boost::asio::awaitable<Result<WholeAnswer, ProxyError>> exchange_whole_answer(
    const http::HttpClient& client, http::ClientRequest request, WholeExchange exchange) {
  auto answer = co_await fetch_whole_answer(client, std::move(request));
  if (answer) co_return std::move(answer).value();
  const WholeAnswerFailure& failure = answer.error();
  // `sent` marks a failure after the answer arrived, while its body was being read; that case
  // returns at once and is never logged.
  if (failure.sent)
    co_return err(ProxyError::upstream(std::string(exchange.read_failed) + failure.error.text()));
  if (exchange.log_send_failure &&
      !client_left(co_await boost::asio::this_coro::cancellation_state))
    exchange.log_send_failure(failure.error);
  co_return err(ProxyError::upstream(std::string(exchange.call_failed) + failure.error.text()));
}

}  // namespace tollmark
