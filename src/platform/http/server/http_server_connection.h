#pragma once
// Internal to the HTTP server: what the HTTP/1.1 and HTTP/2 sides share. One
// Connection per accepted socket; every task of a connection runs on the
// socket's executor, which never runs two of them at once (a strand, or a
// context run by one thread), so none of this needs locking.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/http/server/http_server.h"

namespace tollmark::http::detail {

// Completion token that reports errors as values: a closed connection is the
// normal end of every connection, not an exception.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

inline constexpr std::string_view kLogTarget = "tollmark::platform::http_server";

struct ServerShared {
  Handler handler;
  HttpServerOptions options;
};

// A wake-up for one waiting task that is not lost when it comes before the
// wait.
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& executor) : timer_(executor) {}
  void notify() {
    fired_ = true;
    timer_.cancel();
  }
  // Its own loop rather than wait_until(max): every request of a connection
  // waits here, and the nested coroutine's frame and clock read were paid on
  // each of them.
  boost::asio::awaitable<void> wait() {
    while (!fired_) {
      timer_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await timer_.async_wait(kNoThrow);
    }
    fired_ = false;
  }
  // The same, giving up at `until`; false when it gave up.
  boost::asio::awaitable<bool> wait_until(boost::asio::steady_timer::time_point until) {
    while (!fired_ && boost::asio::steady_timer::clock_type::now() < until) {
      timer_.expires_at(until);
      co_await timer_.async_wait(kNoThrow);
    }
    const bool fired = fired_;
    fired_ = false;
    co_return fired;
  }

 private:
  boost::asio::steady_timer timer_;
  bool fired_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerShared> shared);

  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;  // bytes read and not yet parsed
  const std::shared_ptr<const ServerShared> shared;
  const HttpServerOptions& options() const { return shared->options; }

  // Deadlines are only stored here; the watchdog task enforces them. Reaching
  // the read deadline calls on_read_timeout (closing the connection unless
  // replaced), reaching the write deadline closes the connection.
  void read_deadline_after(std::chrono::milliseconds d) { read_deadline_ = Clock::now() + d; }
  void read_deadline_at(Clock::time_point t) { read_deadline_ = t; }
  void clear_read_deadline() { read_deadline_ = Clock::time_point::max(); }
  std::function<void()> on_read_timeout;

  void start_watchdog();
  void close();
  bool closed() const { return closed_; }

  // Reads what is available into `buffer`, with room for at least `room`
  // bytes (4,096 to 65,536). `at_once`: the socket is tried first without
  // waiting, which costs no turn of the event loop when it has bytes, and a
  // read that finds none when it has not; worth it when the last read filled
  // its room (last_read_full), or bytes are known to be on their way.
  boost::asio::awaitable<boost::system::error_code> read_more(std::size_t room = 0,
                                                              bool at_once = false);
  bool last_read_full() const { return last_read_full_; }
  // The same into `into` rather than `buffer`, at most its size.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_into(
      boost::asio::mutable_buffer into, bool at_once);
  // Where the next read into `buffer` goes; commit what it got.
  boost::beast::flat_buffer::mutable_buffers_type read_space(std::size_t room = 0);

  // Writes all of `buffers`; each partial write must finish within the write
  // time-out. A write still waiting at `give_up` ends with timed_out.
  template <class ConstBuffers>
  boost::asio::awaitable<boost::system::error_code> write_all(
      const ConstBuffers& buffers, Clock::time_point give_up = Clock::time_point::max()) {
    boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
    // Nearly every write fits in the socket's send buffer. Made at once, it
    // costs no wait and no turn of the event loop for its completion; only
    // what is left waits. The socket must not block the loop's thread for it.
    if (socket.non_blocking() && boost::asio::buffer_size(rest) > 0) {
      boost::system::error_code ec;
      std::size_t n = socket.write_some(rest, ec);
      if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
        co_return ec;
      }
      rest.consume(n);
    }
    while (boost::asio::buffer_size(rest) > 0) {
      write_deadline_ = Clock::now() + options().write_timeout;
      std::tuple<boost::system::error_code, std::size_t> result;
      if (give_up == Clock::time_point::max()) {
        result = co_await socket.async_write_some(rest, kNoThrow);
      } else {
        result = co_await write_some_until(rest, give_up);
      }
      auto [ec, n] = result;
      write_deadline_ = Clock::time_point::max();
      if (ec) co_return ec;
      rest.consume(n);
    }
    co_return boost::system::error_code{};
  }

  // Half-closes the sending side, reads and drops what the client still sends
  // for a short while (so that it gets to read our answer instead of a reset),
  // then closes.
  boost::asio::awaitable<void> linger_and_close();

 private:
  template <class ConstBuffers>
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_some_until(
      const ConstBuffers& buffers, Clock::time_point give_up) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(socket.get_executor(), give_up);
    auto written =
        co_await (socket.async_write_some(buffers, kNoThrow) || timer.async_wait(kNoThrow));
    if (written.index() == 0) co_return std::get<0>(written);
    co_return std::tuple(boost::system::error_code(boost::asio::error::timed_out), std::size_t{0});
  }

  boost::asio::awaitable<void> watchdog();
  // Reads what the socket has without waiting; false when it has nothing yet.
  bool read_now(boost::asio::mutable_buffer into,
                std::tuple<boost::system::error_code, std::size_t>& read);

  boost::asio::steady_timer timer_;
  Clock::duration tick_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
  bool closed_ = false;
  bool last_read_full_ = false;
};

// The two protocols; each takes over a connection whose first bytes are in
// its buffer.
boost::asio::awaitable<void> serve_http1(std::shared_ptr<Connection> connection);
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection);

// When a request body that began at `start` and has brought `received`
// bytes must next have brought more: the earlier of body_timeout from `now`
// (its last progress) and the moment its average falls below body_min_rate.
Connection::Clock::time_point body_deadline(const HttpServerOptions& options,
                                            Connection::Clock::time_point now,
                                            Connection::Clock::time_point start,
                                            std::size_t received);

// The "date" header value for now, cached per second and thread.
std::string_view http_date();

// Headers the server writes itself (framing, connection management).
bool is_framing_header(std::string_view name);
// Whether a handler's header can be written without breaking the message.
bool is_sendable_header(const Header& header);
// Status codes a final response may carry; others are answered as 500.
unsigned final_status(unsigned status);
// Statuses whose response never has a body.
inline bool status_has_no_body(unsigned status) {
  return status == 204 || status == 304;
}

// "/a/b" from "/a/b?c", also for the absolute form "http://host/a/b?c".
std::string path_of_target(std::string_view target);

}  // namespace tollmark::http::detail
