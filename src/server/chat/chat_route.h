#pragma once
// "/v1/chat/completions": the route that reads the JSON body, and the handler
// behind it, which counts and logs every request that reaches it and hands it
// to its road: a streamed request to the stream road whatever its bypass
// header says, a bypassed one unchanged to its remote upstream, any other to
// the whole road.
//
// The router does not include this header: it is given `chat_route` at
// start-up, so that server/chat/ may use the rest of server/ (see the folder
// table of docs/architecture.md).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat_types/chat_types.h"
#include "platform/http/server/http_server.h"
#include "server/app_state.h"
#include "server/responses.h"

namespace tollmark {

// The route: answers a body that is not a chat request itself, in plain text
// (415, 413, 400, 422), before anything is counted or logged; hands every other
// to `chat_completions`. nullopt drops the request without a reply.
boost::asio::awaitable<std::optional<http::Response>> chat_route(
    std::shared_ptr<const AppState> state, http::Request& request);

// Whether a "content-type" value names JSON: application/json or
// application/<subtype>+json, in any letter case, parameters allowed.
bool is_json_content_type(std::string_view content_type);

boost::asio::awaitable<Reply> chat_completions(std::shared_ptr<const AppState> state,
                                               const http::Headers& headers,
                                               ChatCompletionRequest request);

// The value of the first "authorization" header when every byte of it is a tab
// or printable ASCII; absent otherwise. An empty value is present. It is the
// client's credential that a remote upstream without a key of its own gets.
std::optional<std::string> client_authorization(const http::Headers& headers);

}  // namespace tollmark
