/*
 * Dispatches each request by exact path. An OPTIONS request on any path gets the preflight reply.
 * The chat path awaits the chat route handed in at start-up, and the other paths get a reply at
 * once from `route`. `handle` then adds the cross-origin headers to whatever reply comes back, the
 * 404 included; an empty optional from the chat route passes through with nothing added.
 */
#include "server/router.h"

#include <string_view>

#include "server/info_routes.h"
#include "server/stats_route.h"

namespace tollmark {
namespace {

using boost::asio::awaitable;

constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";

http::Response preflight() {
  http::Response response;
  response.status = 200;
  response.headers = {
      {"access-control-allow-origin", "*"},
      {"access-control-allow-methods", "GET,POST,OPTIONS"},
      {"access-control-allow-headers", "*"},
      {"vary", kVary},
  };
  return response;
}

// Exact paths only: "/health/" and "/HEALTH" are unknown. The handlers take
// every method. The chat route is the one that waits for the network; the
// others answer at once.
http::Response route(const AppState& state, const http::Request& request) {
  std::string_view path = request.path;
  if (path == "/v1/models") return list_models(state);
  if (path == "/health") return health();
  if (path == "/stats") return get_stats(state);
  // A bare 404 with no body; its cross-origin headers come from `handle`.
  http::Response not_found;
  not_found.status = 404;
  return not_found;
}

awaitable<std::optional<http::Response>> handle(std::shared_ptr<const AppState> state,
                                                ChatRoute chat_route, http::Request& request) {
  // Checked before the path, so a preflight for the chat path never reaches the chat route.
  if (request.method == "OPTIONS") co_return preflight();
  std::optional<http::Response> response;
  if (request.path == "/v1/chat/completions") {
    response = co_await chat_route(state, request);
  } else {
    response = route(*state, request);
  }
  if (response) {
    response->headers.push_back({"access-control-allow-origin", "*"});
    response->headers.push_back({"vary", kVary});
  }
  co_return response;
}

}  // namespace

http::Handler build_router(std::shared_ptr<const AppState> state, ChatRoute chat_route) {
  // Each call passes a copy of the shared pointer to `handle`, which keeps the AppState alive for
  // the whole awaited request.
  return [state = std::move(state), chat_route](http::Request& request) {
    return handle(state, chat_route, request);
  };
}

}  // namespace tollmark
