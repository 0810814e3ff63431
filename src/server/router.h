#pragma once
// The router: exact paths, every method, behind the cross-origin layer. The
// layer answers every OPTIONS request itself, on any path, and adds
// "access-control-allow-origin" and "vary" to every other reply, the 404 of an
// unknown path included.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "platform/http/server/http_server.h"
#include "server/app_state.h"

namespace tollmark {

// "/v1/chat/completions" (`chat_route` of server/chat/chat_route.h). Start-up
// hands it to the router: server/chat/ uses the state, the statistics and the
// responses of server/, so nothing of server/ includes server/chat/.
using ChatRoute = boost::asio::awaitable<std::optional<http::Response>> (*)(
    std::shared_ptr<const AppState> state, http::Request& request);

http::Handler build_router(std::shared_ptr<const AppState> state, ChatRoute chat_route);

}  // namespace tollmark
