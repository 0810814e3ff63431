#include "platform/http/client/http_client_plain.h"

#include <netinet/tcp.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/ascii.h"
#include "platform/http/client/http1_wire.h"
#include "platform/http/client/http_client_errors.h"
#include "platform/http/client/origin_trust.h"
#include "platform/io_error.h"

namespace tollmark::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// At most what one read takes from a socket, as curl's receive buffer.
constexpr std::size_t kReadSize = 16 * 1024;
// curl's interval between keep-alive probes.
constexpr int kKeepaliveInterval = 60;

long long millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The causes of a failed socket operation: what failed, then the system's error.
std::vector<std::string> socket_causes(std::string what, const error_code& ec) {
  std::vector<std::string> causes{std::move(what)};
  if (ec.category() == boost::system::system_category()) {
    causes.push_back(IoError::from_os(ec.value()).display());
  }
  return causes;
}

}  // namespace

// One request and its answer. Owned by the ClientResponse (and by `plain_send`
// until then); the time-out's handler holds it weakly.
struct PlainExchange : ResponseBody, std::enable_shared_from_this<PlainExchange> {
  PlainExchange(std::shared_ptr<PlainPool> p, asio::any_io_executor executor, std::string url)
      : pool(std::move(p)),
        home(std::move(executor)),
        timeout_timer(home),
        shown_url(std::move(url)) {}

  std::shared_ptr<PlainPool> pool;
  asio::any_io_executor home;        // where the exchange runs, and its time-out's handler
  asio::steady_timer timeout_timer;  // the total time-out
  std::string shown_url;
  Clock::time_point started = Clock::now();
  std::shared_ptr<PlainConnection> conn;
  std::optional<ResponseParser> parser;
  bool timed_out = false;
  // While connecting: the attempt, whether its own time-out ran out, and the
  // resolver that the time-out cancels.
  unsigned connect_attempt = 0;
  bool connect_timed_out = false;
  asio::ip::tcp::resolver* resolver = nullptr;
  bool headers_ready = false;
  bool reading = false;  // a read of the body waits
  bool finished = false;
  std::optional<HttpClientError> failure;

  // The total time-out: when it runs out, the operation waiting (if any) ends
  // and every later one fails. An answer whose reader is not asking for more
  // (its own client is slow to take it) ends then as well, its connection
  // closed at once: a paused answer must not hold an upstream connection for
  // as long as its reader stays away.
  void arm_deadline() {
    timeout_timer.expires_after(pool->settings.total_timeout);
    timeout_timer.async_wait(asio::bind_executor(home, [weak = weak_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      auto self = weak.lock();
      if (!self || self->finished) return;
      self->timed_out = true;
      if (self->headers_ready && !self->reading) {
        self->fail_timeout();
      } else if (self->conn) {
        error_code ignored;
        self->conn->socket.cancel(ignored);
      }
    }));
  }

  std::string timeout_text() const {
    return "Operation timed out after " + std::to_string(millis_since(started)) +
           " milliseconds with " + std::to_string(parser ? parser->received : 0) +
           " bytes received";
  }

  // Ends the exchange with a failure; the connection is closed.
  HttpClientError fail(HttpClientError error) {
    finished = true;
    timeout_timer.cancel();
    if (conn) {
      PlainPool::close(*conn);
      conn.reset();
    }
    failure = error;
    return error;
  }

  // A failure of the request until the answer's headers are in (a time-out
  // then is a Timeout), of the body after.
  HttpClientError fail_with(std::vector<std::string> causes, bool is_timeout = false) {
    using Kind = HttpClientError::Kind;
    const Kind kind = headers_ready ? Kind::Body : is_timeout ? Kind::Timeout : Kind::Request;
    return fail(url_error(kind, shown_url, std::move(causes), is_timeout));
  }

  HttpClientError fail_now(std::string cause) { return fail_with({std::move(cause)}); }
  HttpClientError fail_timeout() { return fail_with({timeout_text()}, true); }

  // A socket operation that failed: its time-out, its cancellation, or the
  // system's error after `what`.
  HttpClientError fail_socket(const char* what, const error_code& ec) {
    if (timed_out) return fail_timeout();
    if (ec == asio::error::operation_aborted) return fail_now(kCancelled);
    return fail_with(socket_causes(what + ec.message(), ec));
  }

  // The answer is complete: the connection goes back to the pool if it can
  // carry another request. Bytes read past the answer's end are nobody's.
  void complete() {
    finished = true;
    timeout_timer.cancel();
    if (conn && conn->buffer.size() > 0) pool->trust->caught(conn->key);
    if (conn && parser->keep_alive() && conn->buffer.size() == 0) {
      if (pool->acknowledgements.take()) acknowledge_now(conn->socket.native_handle());
      pool->give(std::move(conn));
    } else if (conn) {
      PlainPool::close(*conn);
    }
    conn.reset();
  }

  // The failure that a read meets before anything else: the body read
  // before a fault is handed over first, then the fault.
  std::optional<HttpClientError> failure_first() const {
    if (failure && (!parser || parser->body.empty())) return failure;
    return std::nullopt;
  }

  boost::asio::awaitable<ChunkResult> next_chunk() override;

  HttpClientError cancelled_read() override {
    if (auto first = failure_first()) return *first;
    return fail_now(kCancelled);
  }

  HttpClientError give_up(std::string cause) override {
    if (!finished) return fail_now(std::move(cause));
    return failure ? *failure : body_error(shown_url, std::move(cause));
  }

  void abandon() override {
    if (!finished) fail_now("the transfer was cancelled");
  }

  Clock::time_point deadline() const override {
    return deadline_after(started, pool->settings.total_timeout);
  }
};

namespace {

// Opens a connection to the target as the exchange's connection, within the
// connect time-out (and what is left of the total one). The error is a
// Connect error, the exchange failed with it.
asio::awaitable<Result<void, HttpClientError>> connect(PlainExchange& x,
                                                       const PlainTarget& target) {
  using Out = Result<void, HttpClientError>;
  const ClientSettings& s = x.pool->settings;
  x.conn = std::make_shared<PlainConnection>(x.pool->io);
  x.conn->key = target.pool_key;
  const auto begun = Clock::now();
  auto left =
      s.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(begun - x.started);
  auto limit = std::max(std::min(s.connect_timeout, left), std::chrono::milliseconds(1));

  const unsigned attempt = ++x.connect_attempt;
  x.connect_timed_out = false;
  tcp::resolver resolver(x.home);
  x.resolver = &resolver;
  // However this frame ends, the time-out's handler no longer reaches into it.
  struct Forget {
    PlainExchange& x;
    ~Forget() { x.resolver = nullptr; }
  } forget{x};
  asio::steady_timer timer(x.home);
  timer.expires_after(limit);
  // The handler may run after this frame has gone (its wait had completed
  // when the timer was cancelled): it only reaches the exchange, and only for
  // this attempt.
  timer.async_wait(asio::bind_executor(x.home, [weak = x.weak_from_this(), attempt](error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self || self->connect_attempt != attempt || self->resolver == nullptr) return;
    self->connect_timed_out = true;
    self->resolver->cancel();
    error_code ignored;
    if (self->conn) self->conn->socket.cancel(ignored);
  }));
  auto connect_error = [&x](std::vector<std::string> causes, bool timed_out) {
    return x.fail(
        url_error(HttpClientError::Kind::Connect, x.shown_url, std::move(causes), timed_out));
  };
  // The outcome of a failed step: cancelled, timed out, or the step's own error.
  auto failed = [&](const error_code& ec, auto own) -> HttpClientError {
    timer.cancel();
    x.resolver = nullptr;
    if (x.timed_out) return x.fail_timeout();
    if (x.connect_timed_out) {
      return connect_error(
          {"Connection timed out after " + std::to_string(millis_since(begun)) + " milliseconds"},
          true);
    }
    if (ec == asio::error::operation_aborted) return x.fail_now(kCancelled);
    return own();
  };

  std::vector<tcp::endpoint> endpoints;
  error_code not_numeric;
  const auto address = asio::ip::make_address(target.host, not_numeric);
  if (!not_numeric) {
    endpoints.emplace_back(address, static_cast<unsigned short>(std::stoul(target.port)));
  } else {
    auto [ec, results] = co_await resolver.async_resolve(target.host, target.port, kNoThrow);
    if (ec || results.empty()) {
      co_return Out(err(failed(
          ec, [&] { return connect_error({"Could not resolve host: " + target.host}, false); })));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    // A name lookup does not end when its caller is cancelled: no connect
    // follows one whose caller has gone meanwhile.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return Out(
          err(failed(asio::error::operation_aborted, [&] { return x.fail_now(kCancelled); })));
    }
  }

  error_code last;
  for (const auto& endpoint : endpoints) {
    error_code ignored;
    x.conn->socket.close(ignored);
    auto [ec] = co_await x.conn->socket.async_connect(endpoint, kNoThrow);
    last = ec;
    if (!ec || ec == asio::error::operation_aborted || x.timed_out || x.connect_timed_out) break;
  }
  if (last || x.timed_out || x.connect_timed_out) {
    co_return Out(err(failed(last, [&] {
      return connect_error(
          socket_causes("Failed to connect to " + target.host + " port " + target.port + " after " +
                            std::to_string(millis_since(begun)) + " ms: Couldn't connect to server",
                        last),
          false);
    })));
  }
  timer.cancel();
  x.resolver = nullptr;
  tcp::socket& socket = x.conn->socket;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  const int idle = static_cast<int>(s.tcp_keepalive.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &kKeepaliveInterval,
               sizeof kKeepaliveInterval);
#endif
  socket.non_blocking(true, ignored);
  co_return Out();
}

// Writes the whole request. Nearly every request fits in the socket's send
// buffer and goes out in this call, with no wait.
asio::awaitable<error_code> write_request(tcp::socket& socket, const std::string& head,
                                          const std::string& body) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  error_code ec;
  std::size_t n = socket.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  boost::beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  rest.consume(n);
  if (asio::buffer_size(rest) == 0) co_return error_code{};
  auto [wec, written] = co_await asio::async_write(socket, rest, kNoThrow);
  co_return wec;
}

// Why a write on a pooled connection failed when the server had closed it
// (its end of stream or a reset) before the request went out.
bool is_stale(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

}  // namespace

asio::awaitable<Result<AnswerStart, HttpClientError>> plain_send(
    std::shared_ptr<PlainPool> pool, PlainTarget target, std::string shown_url, std::string head,
    const std::string& body, bool head_request) {
  using Out = Result<AnswerStart, HttpClientError>;
  auto executor = co_await asio::this_coro::executor;
  auto x = std::make_shared<PlainExchange>(pool, executor, std::move(shown_url));
  {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return Out(err(x->fail_now(kCancelled)));
    }
  }
  x->arm_deadline();

  for (int attempt = 0;; ++attempt) {
    x->conn = attempt == 0 ? pool->take(target.pool_key) : nullptr;
    if (!x->conn) {
      auto opened = co_await connect(*x, target);
      if (!opened) co_return Out(err(std::move(opened).error()));
    }
    if (x->timed_out) co_return Out(err(x->fail_timeout()));
    PlainConnection& c = *x->conn;
    // Sent again only when it is certain that the server never had it: the
    // write on a pooled connection failed because the server had let the
    // connection go, or the server said so with a 408. Once written, it may
    // be at work on it, however else it ends.
    const bool retry_allowed = c.reused && attempt == 0;

    error_code ec = co_await write_request(c.socket, head, body);
    if (ec) {
      if (!x->timed_out && retry_allowed && is_stale(ec)) {
        PlainPool::close(c);
        continue;
      }
      co_return Out(err(x->fail_socket("Send failure: ", ec)));
    }

    // The answer's header; interim answers (100 Continue and the like) are skipped.
    x->parser.emplace();
    if (head_request) x->parser->skip(true);
    std::size_t received = 0;
    for (;;) {
      Fed fed = x->parser->put(c.buffer);
      if (fed == Fed::TooLarge) {
        co_return Out(err(x->fail_now(
            x->parser->passed == kHeaderLineLimit
                ? "Too large response header line: " + std::to_string(kHeaderLineLimit) +
                      " bytes or more"
                : "Too large response headers: over " + std::to_string(kHeaderLimit) + " bytes")));
      }
      if (fed == Fed::Bad) co_return Out(err(x->fail_now(x->parser->fault)));
      if (x->parser->is_header_done()) {
        const unsigned status = x->parser->status();
        if (status >= 100 && status < 200) {
          // The interim answer has no body; the final one follows.
          x->parser.emplace();
          if (head_request) x->parser->skip(true);
          continue;
        }
        break;
      }
      auto [rec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadSize), kNoThrow);
      c.buffer.commit(n);
      received += n;
      if (rec) {
        if (x->timed_out || rec == asio::error::operation_aborted) {
          co_return Out(err(x->fail_socket("Recv failure: ", rec)));
        }
        if (received == 0 && rec == asio::error::eof) {
          co_return Out(err(x->fail_now("Empty reply from server")));
        }
        if (rec == asio::error::eof) {
          co_return Out(err(x->fail_now(kHeaderCut)));
        }
        co_return Out(err(x->fail_socket("Recv failure: ", rec)));
      }
    }
    // A server whose idle time ran out as the request came answers 408 and
    // closes without having taken it: the request goes once more, on a new
    // connection. A 408 on a new connection is the answer.
    if (x->parser->status() == 408 && retry_allowed && !x->timed_out) {
      PlainPool::close(c);
      continue;
    }
    break;
  }

  ResponseParser& parser = *x->parser;
  x->headers_ready = true;
  AnswerStart start;
  start.status = parser.status();
  start.redirect = parser.is_redirect();
  start.headers = parser.take_headers();
  if (start.redirect) {
    x->fail_now("redirected");
  } else if (parser.is_done()) {
    x->complete();
  }
  start.body = std::move(x);
  co_return Out(std::move(start));
}

namespace {

// Holds the exchange for as long as a read waits.
asio::awaitable<ChunkResult> read_chunk(std::shared_ptr<PlainExchange> exchange) {
  using Out = ChunkResult;
  PlainExchange& x = *exchange;
  if (auto first = x.failure_first()) co_return Out(err(std::move(*first)));
  {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return Out(err(x.fail_now(kCancelled)));
    }
  }
  // Past the time-out, nothing more is handed over, also when the timer's
  // own handler has not run yet.
  if (!x.finished && Clock::now() >= x.deadline()) {
    x.timed_out = true;
    co_return Out(err(x.fail_timeout()));
  }
  ResponseParser& parser = *x.parser;
  for (;;) {
    if (!parser.body.empty()) {
      std::string out;
      out.swap(parser.body);
      co_return Out(std::optional<std::string>(std::move(out)));
    }
    if (x.failure) co_return Out(err(*x.failure));
    if (x.finished) co_return Out(std::optional<std::string>());
    if (x.timed_out) co_return Out(err(x.fail_timeout()));
    PlainConnection& c = *x.conn;
    if (c.buffer.size() > 0) {
      Fed fed = parser.put(c.buffer);
      if (fed == Fed::Bad || fed == Fed::TooLarge) {
        x.fail_now(fed == Fed::Bad ? parser.fault : kBadChunks);
        continue;
      }
      if (fed == Fed::Done) x.complete();
      if (fed == Fed::Done || !parser.body.empty()) continue;
    }
    // The exchange may end while the read waits (the response dropped, the
    // time-out): the connection stays alive until the read is back.
    std::shared_ptr<PlainConnection> held = x.conn;
    x.reading = true;
    auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadSize), kNoThrow);
    x.reading = false;
    held->buffer.commit(n);
    if (x.failure) co_return Out(err(*x.failure));
    if (ec == asio::error::eof) {
      if (!parser.put_eof()) {
        co_return Out(err(x.fail_now("transfer closed with outstanding read data remaining")));
      }
      x.complete();
      continue;
    }
    if (ec) co_return Out(err(x.fail_socket("Recv failure: ", ec)));
  }
}

}  // namespace

asio::awaitable<ChunkResult> PlainExchange::next_chunk() {
  return read_chunk(shared_from_this());
}

}  // namespace tollmark::http::detail
