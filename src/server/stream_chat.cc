#include "server/stream_chat.h"

namespace tollmark {

// Streamed answers are not relayed yet: a plain 501 says so.
boost::asio::awaitable<Result<http::Response, ProxyError>> stream_chat(
    std::shared_ptr<const AppState>, ChatCompletionRequest, std::optional<std::string>) {
  http::Response response;
  response.status = 501;
  response.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  response.body = "Streamed chat completions are not supported yet";
  co_return response;
}

}  // namespace tollmark
