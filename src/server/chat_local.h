#pragma once
// The non-streamed call to the local model: its answer of any status is the
// client's answer, under "content-type" "application/json"; only a failure to
// send or to read the answer is an error (case Upstream).

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "chat_types/chat_types.h"
#include "error/proxy_error.h"
#include "platform/http/server/http_server.h"
#include "platform/result.h"
#include "server/app_state.h"

namespace tollmark {

boost::asio::awaitable<Result<http::Response, ProxyError>> call_local_llm(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request);

}  // namespace tollmark
