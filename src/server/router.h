#pragma once
// The router: exact paths, every method, behind the cross-origin layer. The
// layer answers every OPTIONS request itself, on any path, and adds
// "access-control-allow-origin" and "vary" to every other answer, the 404 of an
// unknown path included.

#include <memory>

#include "platform/http/server/http_server.h"
#include "server/app_state.h"

namespace tollmark {

http::Handler build_router(std::shared_ptr<const AppState> state);

}  // namespace tollmark
