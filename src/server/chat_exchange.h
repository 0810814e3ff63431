#pragma once
// The whole-answer exchange of the non-streamed calls (the local model, a
// remote upstream, a bypassed request): send, read the answer whole, and turn
// a failure into the caller's error. What each caller logs, counts and answers
// on success stays with it.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string_view>

#include "error/proxy_error.h"
#include "platform/http/client/http_client.h"
#include "platform/result.h"
#include "server/whole_answer.h"

namespace tollmark {

// How one caller's failures read (case Upstream), and the line it logs for a
// send that got no answer (none logs nothing).
struct WholeExchange {
  std::string_view call_failed;  // no answer arrived
  std::string_view read_failed;  // the answer's body could not be read
  std::function<void(const http::HttpClientError&)> log_send_failure;
};

// A failed read is never logged; a failed send is logged unless the client has
// left, since a send cancelled for that is no failure of the service.
boost::asio::awaitable<Result<WholeAnswer, ProxyError>> exchange_whole_answer(
    const http::HttpClient& client, http::ClientRequest request, WholeExchange exchange);

}  // namespace tollmark
