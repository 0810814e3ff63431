#pragma once
// The whole road: a request that is not streamed, answered with one JSON
// body. The local model's answer of any status is the client's as it came;
// a remote upstream's goes back with its status, its rate-limit headers and
// retry hints, and (unless bypassed) its request id as
// "x-tollmark-request-id". Only a failure to send or to read an answer is an
// error (case Upstream).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "chat_types/chat_types.h"
#include "platform/http/server/http_server.h"
#include "server/app_state.h"
#include "server/responses.h"

namespace tollmark {

// A request naming `llm.model` goes to the local model unchanged; a
// fast-routed one goes there trimmed, and on to its remote upstream as the
// client sent it when the local call fails; any other goes to its remote
// upstream. Logged and counted.
boost::asio::awaitable<Reply> whole_road(std::shared_ptr<const AppState> state,
                                         ChatCompletionRequest request,
                                         std::optional<std::string> client_authorization);

// A bypassed request, to its remote upstream unchanged: logs nothing, always
// counted as a bypass request, no "x-tollmark-request-id".
boost::asio::awaitable<Reply> forward_bypass(std::shared_ptr<const AppState> state,
                                             ChatCompletionRequest request,
                                             std::optional<std::string> client_authorization);

}  // namespace tollmark
