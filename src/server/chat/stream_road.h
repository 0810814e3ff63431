#pragma once
// The stream road: a request whose `stream` is true is answered here with the
// chat service's streamed answer, whatever its bypass header says; it falls
// back to the remote upstream with the request as the client sent it when the
// local model cannot be reached or its context overflows.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "chat_types/chat_types.h"
#include "platform/http/server/http_server.h"
#include "server/app_state.h"
#include "server/responses.h"

namespace tollmark {

// `client_authorization` is the client's own "authorization" value when it
// had one that may be passed on (tabs and printable ASCII only).
boost::asio::awaitable<Reply> stream_road(std::shared_ptr<const AppState> state,
                                          ChatCompletionRequest request,
                                          std::optional<std::string> client_authorization);

}  // namespace tollmark
