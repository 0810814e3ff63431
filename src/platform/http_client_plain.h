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
// io_context whose idle connections go after the idle time-out, a pooled
// connection on which anything arrived while it was idle never reused, and a
// request sent again on a new connection only when its write on a pooled one
// failed. A
// redirect is not followed here: the caller sends the request again through
// curl, which follows it.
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

#include "platform/http_client.h"

namespace tollmark::http::detail {

// Where a plain request goes, taken from its URL.
struct PlainTarget {
  std::string host;       // a name, or an address without brackets
  std::string port;       // always given, "80" by default
  std::string authority;  // the "host" header: the URL's host, and its port unless 80
  std::string target;     // path and query, as sent on the request line
  std::string pool_key;   // host and port
};

inline constexpr const char* kCancelled = "request cancelled";

// A failure of the client's own (not one that curl reports), before the
// answer's headers and after.
inline HttpClientError send_error(const std::string& shown_url, std::string cause) {
  return HttpClientError(HttpClientError::Kind::Request, "error sending request to " + shown_url,
                         {std::move(cause)}, false);
}
inline HttpClientError body_error(const std::string& shown_url, std::string cause) {
  return HttpClientError(HttpClientError::Kind::Body,
                         "error reading response body from " + shown_url, {std::move(cause)},
                         false);
}

// Whether nothing waits to be read on a connected socket: no byte, no end
// of stream, no error. One peek that does not block.
bool socket_is_quiet(int fd);

// Adds one line of an answer's header block (not empty, without its line
// end): a field, its name in lower case and its value without the blanks
// around it, or the folded continuation of the last one. Other lines are
// dropped, as curl drops them.
void add_field_line(Headers& headers, std::string_view line);

class PlainPool;
struct PlainExchange;

std::shared_ptr<PlainPool> make_plain_pool(boost::asio::io_context& io,
                                           const ClientSettings& settings);

struct PlainStart {
  std::shared_ptr<PlainExchange> exchange;
  unsigned status = 0;
  Headers headers;
  bool redirect = false;  // a redirect to follow: nothing more is read of this answer
  std::string location;   // its "location"
};

// `head` is the request line and header block, through its empty line;
// `body` must outlive the call.
boost::asio::awaitable<Result<PlainStart, HttpClientError>> plain_send(
    std::shared_ptr<PlainPool> pool, PlainTarget target, std::string shown_url, std::string head,
    const std::string& body, bool head_request);

boost::asio::awaitable<Result<std::optional<std::string>, HttpClientError>> plain_next_chunk(
    std::shared_ptr<PlainExchange> exchange);

// `start` + `timeout`, or the farthest time point for a time-out beyond it.
inline std::chrono::steady_clock::time_point deadline_after(
    std::chrono::steady_clock::time_point start, std::chrono::milliseconds timeout) {
  using std::chrono::steady_clock;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      steady_clock::time_point::max() - start);
  return timeout >= room ? steady_clock::time_point::max() : start + timeout;
}

std::chrono::steady_clock::time_point plain_deadline(const PlainExchange& exchange);

// The reader gives up before the end, for `cause`: the exchange fails (a
// read that waits ends with it) and its connection is closed. Gives the
// exchange's failure, its first one if it had failed already.
HttpClientError plain_end(const std::shared_ptr<PlainExchange>& exchange, std::string cause);
// The response is dropped before its end: the same, for its cancellation.
void plain_abandon(const std::shared_ptr<PlainExchange>& exchange);

}  // namespace tollmark::http::detail
