#pragma once
// The non-streamed call to the local model: its answer of any status is the
// client's answer, under "content-type" "application/json"; only a failure to
// send or to read the answer is an error (case Upstream).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "chat_types/chat_types.h"
#include "error/proxy_error.h"
#include "platform/http_server.h"
#include "platform/result.h"
#include "server/app_state.h"

namespace tollmark {

// A non-streamed answer read whole, or the failure that stopped it: either no
// answer arrived (`sent` false) or its body could not be read.
struct WholeAnswer {
  unsigned status = 0;
  http::Headers headers;
  std::string body;
};
struct WholeAnswerFailure {
  bool sent = false;
  http::HttpClientError error;
};
boost::asio::awaitable<Result<WholeAnswer, WholeAnswerFailure>> fetch_whole_answer(
    const http::HttpClient& client, http::ClientRequest request);

// Seconds since `start`, for the log lines.
double seconds_since(std::chrono::steady_clock::time_point start);

boost::asio::awaitable<Result<http::Response, ProxyError>> call_local_llm(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request);

}  // namespace tollmark
