/*
 * Turns a handler's response into the head that both protocols write, and logs a handler's
 * exception as an error and a body source's error chunk at debug level.
 */
#include "platform/http/server/http_server_response.h"

#include "platform/log/log.h"

namespace tollmark::http::detail {

ResponseHead settle_head(const Response& response, const Request& request) {
  // A HEAD request answered 200 gets no_body yet stays framed, so its length header still goes
  // out; only a 204 says nothing of a body.
  const unsigned status = final_status(response.status);
  return ResponseHead{.status = status,
                      .headers = response.headers,
                      .no_body = request.method == "HEAD" || status_has_no_body(status),
                      .framed = status != 204};
}

void log_handler_failure(const std::exception& e) {
  log::error(kLogTarget, "request handler failed: {}", e.what());
}

void log_body_error(const Chunk& chunk) {
  log::debug(kLogTarget, "response body ended with an error: {}", chunk.data);
}

}  // namespace tollmark::http::detail
