#pragma once
// Internal to the HTTP client: the connections that a worker keeps between
// requests. The plain transport's pool (one per io_context: idle connections
// by server, closed once idle too long, and never given out when anything
// arrived on them while idle), and the checks of a kept connection that both
// transports make, curl's too: the look at it before a request goes out on
// it, and the acknowledgement after an answer that lets a stray arrive while
// the connection is idle, where that look finds it.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/client/http_client.h"
#include "platform/http/client/origin_trust.h"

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

// The idle connections that one worker keeps, on either transport. curl's
// own default is four times the transfers in progress, so a pool shrinks as
// a burst of transfers ends and the next burst connects anew: a fixed size
// keeps what a busy worker has opened, up to this many.
inline constexpr std::size_t kPooledConnections = 256;

// One connection to one server. Shared: a read that waits keeps it while
// the exchange may end (its reader dropped it, its time-out ran out).
struct PlainConnection {
  explicit PlainConnection(boost::asio::io_context& io) : socket(io) {}
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;  // bytes read and not yet parsed
  std::string key;
  std::chrono::steady_clock::time_point idle_since;
  bool reused = false;  // it carried an earlier exchange
};

// The idle connections of one io_context, by server. Owned by the client's
// core; every exchange and the sweep timer hold it too. Locked because the
// context may be run by several threads.
class PlainPool : public std::enable_shared_from_this<PlainPool> {
 public:
  PlainPool(boost::asio::io_context& io_context, const ClientSettings& s,
            std::shared_ptr<OriginTrust> origin_trust)
      : io(io_context), settings(s), trust(std::move(origin_trust)), sweep_timer_(io_context) {}

  boost::asio::io_context& io;
  const ClientSettings settings;
  const std::shared_ptr<OriginTrust> trust;
  AcknowledgeRation acknowledgements;

  // A kept connection to `key` that a request may go out on; null if none.
  std::shared_ptr<PlainConnection> take(const std::string& key);
  // Keeps a connection whose exchange ended cleanly.
  void give(std::shared_ptr<PlainConnection> c);
  static void close(PlainConnection& c) {
    boost::system::error_code ignored;
    c.socket.close(ignored);
  }
  // Closes the idle connections to `key`; on the pool's context.
  void close_idle(const std::string& key);

 private:
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<PlainConnection> pop(const std::string& key);
  void arm_sweep(Clock::time_point at);
  void sweep();

  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<PlainConnection>>> idle_;
  std::size_t count_ = 0;
  boost::asio::steady_timer sweep_timer_;
  bool sweep_pending_ = false;
};

// The pool of one io_context's connections; `trust` is the client's.
std::shared_ptr<PlainPool> make_plain_pool(boost::asio::io_context& io,
                                           const ClientSettings& settings,
                                           std::shared_ptr<OriginTrust> trust);

}  // namespace tollmark::http::detail
