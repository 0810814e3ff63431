#pragma once
// Internal to the HTTP client: plain HTTP/1.1 over TCP, for http:// URLs that
// need no proxy and carry no credentials (the local model server, an upstream
// on the loopback). Everything else goes through curl.
//
// curl costs a relayed request more than the rest of the proxy together (its
// per-transfer set-up, two poll calls, re-registering its socket with the
// event loop); a request on a pooled connection here costs one write and the
// reads of its answer. The behaviour is curl's as the client's header states
// it: the same error kinds, flags and texts, the same headers sent, a pool per
// io_context (connection_pool.h) whose idle connections go after the idle
// time-out, a pooled
// connection on which anything arrived while it was idle never reused (and
// its origin's connections not kept for a while when that was bytes nobody
// asked for, origin_trust.h), and a request sent again on a new connection
// only when its write on a pooled one failed or a pooled one answered it 408.
// A redirect is not followed here: the caller sends the request
// again through curl, which follows it. The exchange is the body of its
// answer (http_client_body.h).
//
// Threading: an exchange runs on the executor of the coroutine that sent it
// (a worker's context, or a strand), and its body must be read there too.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/client/connection_pool.h"
#include "platform/http/client/http_client.h"
#include "platform/http/client/http_client_body.h"
#include "platform/http/http_url.h"

namespace tollmark::http::detail {

// `head` is the request line and header block, through its empty line;
// `body` must outlive the call. The answer's body is the exchange.
boost::asio::awaitable<Result<AnswerStart, HttpClientError>> plain_send(
    std::shared_ptr<PlainPool> pool, PlainTarget target, std::string shown_url, std::string head,
    const std::string& body, bool head_request);

}  // namespace tollmark::http::detail
