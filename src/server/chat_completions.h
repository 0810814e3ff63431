#pragma once
// "/v1/chat/completions": the reading of the JSON body in front of the handler,
// the handler itself, and the non-streaming road to a remote upstream.
//
// The handler counts and logs every request that reaches it and decides who
// answers: a streamed request goes to the streaming road whatever its bypass
// header says; a bypassed one goes unchanged to its remote upstream; any other
// goes to the local model when it names `llm.model` or is fast-routed there,
// else to its remote upstream.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "chat_types/chat_types.h"
#include "error/proxy_error.h"
#include "platform/http/server/http_server.h"
#include "platform/result.h"
#include "server/app_state.h"

namespace tollmark {

// The route: answers a body that is not a chat request itself, in plain text
// (415, 413, 400, 422), before anything is counted or logged; hands every other
// to `chat_completions`. nullopt drops the request without an answer.
boost::asio::awaitable<std::optional<http::Response>> chat_route(
    std::shared_ptr<const AppState> state, http::Request& request);

// Whether a "content-type" value names JSON: application/json or
// application/<subtype>+json, in any letter case, parameters allowed.
bool is_json_content_type(std::string_view content_type);

boost::asio::awaitable<Result<http::Response, ProxyError>> chat_completions(
    std::shared_ptr<const AppState> state, const http::Headers& headers,
    ChatCompletionRequest request);

// The remote forward of a non-streamed request; logged and counted.
boost::asio::awaitable<Result<http::Response, ProxyError>> forward_to_upstream(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request,
    std::optional<std::string> client_authorization);

// The remote forward of a bypassed request: logs nothing, always counted as a
// bypass request, no "x-tollmark-request-id".
boost::asio::awaitable<Result<http::Response, ProxyError>> forward_bypass(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request,
    std::optional<std::string> client_authorization);

}  // namespace tollmark
