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

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/client/http_client.h"
#include "platform/http/client/http_client_body.h"
#include "platform/http/http_url.h"

namespace tollmark::http::detail {

// What waits to be read on an idle connection, found by one peek that does
// not block: nothing; the server's close (an end of stream, an error, or a
// 408 that it sends before it closes an idle connection); or bytes that no
// request asked for.
enum class IdleState { Quiet, Closed, Unasked };
IdleState idle_state(int fd);

// Sends the acknowledgement of what a kept connection received at once,
// instead of with the next request. A server that leaves Nagle's algorithm on
// holds back what it writes until then, so bytes that no request asked for
// would only ever arrive as the next request's answer; acknowledged at once,
// they arrive while the connection is idle, where idle_state finds them.
void acknowledge_now(int fd);

// Rations acknowledge_now on one worker: each one is a packet of its own,
// where the acknowledgement would otherwise ride on the next request, and a
// relay that saturates a worker would pay it on every answer, some 6% of its
// requests per second on loopback. At most one per kAcknowledgeInterval: at
// the rates that a user's tools send, every answer gets one; under a load
// beyond that, a stray that waits behind Nagle's algorithm may come as the
// next request's answer, and is then caught after the fact (origin_trust.h).
inline constexpr std::chrono::microseconds kAcknowledgeInterval{1000};
class AcknowledgeRation {
 public:
  // Whether an acknowledgement may be sent now; any thread.
  bool take() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    auto last = last_.load(std::memory_order_relaxed);
    if (now - std::chrono::steady_clock::duration(last) < kAcknowledgeInterval) return false;
    return last_.compare_exchange_strong(last, now.count(), std::memory_order_relaxed);
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> last_{0};
};

class PlainPool;
class OriginTrust;

// The pool of one io_context's connections; `trust` is the client's.
std::shared_ptr<PlainPool> make_plain_pool(boost::asio::io_context& io,
                                           const ClientSettings& settings,
                                           std::shared_ptr<OriginTrust> trust);

// `head` is the request line and header block, through its empty line;
// `body` must outlive the call. The answer's body is the exchange.
boost::asio::awaitable<Result<AnswerStart, HttpClientError>> plain_send(
    std::shared_ptr<PlainPool> pool, PlainTarget target, std::string shown_url, std::string head,
    const std::string& body, bool head_request);

}  // namespace tollmark::http::detail
