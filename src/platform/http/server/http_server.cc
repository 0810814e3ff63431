/*
 * Runs the HTTP server's accept side and the connection plumbing that both protocols share. A
 * Listener owns the acceptor on a strand of the main context and hands each accepted socket, in
 * turn, to one of the connection contexts. serve_connection starts the connection's watchdog and
 * reads until the first bytes show whether they are the HTTP/2 preface. It then passes the
 * connection to serve_http1 or serve_http2 and closes it once that returns. A connection's
 * deadlines are plain stores that one periodic timer checks. The destructor stops the accept loop
 * by posting to the acceptor's strand.
 */
#include "platform/http/server/http_server.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <ctime>

#include "platform/ascii.h"
#include "platform/http/server/http_server_connection.h"
#include "platform/log/log.h"

namespace tollmark::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Compares exactly, so the name asked for must be in lower case, as names received from the
// network are.
const std::string* Request::header(std::string_view lower_name) const {
  for (const auto& h : headers) {
    if (h.name == lower_name) return &h.value;
  }
  return nullptr;
}

namespace detail {

// ---- Connection ----

Connection::Connection(tcp::socket s, std::shared_ptr<const ServerShared> sh)
    : socket(std::move(s)), shared(std::move(sh)), timer_(socket.get_executor()) {
  // For write_all's first try, which must never block the loop's thread.
  error_code ignored;
  socket.non_blocking(true, ignored);
  const auto& o = shared->options;
  // The tick is half the shortest time-out, kept between 1 ms and 10 s. A 30 s shortest gives 10
  // s; a 1 s shortest gives 500 ms.
  auto shortest = std::min({o.header_timeout, o.idle_timeout, o.body_timeout, o.write_timeout});
  tick_ = std::clamp<Clock::duration>(shortest / 2, std::chrono::milliseconds(1),
                                      std::chrono::seconds(10));
}

void Connection::start_watchdog() {
  asio::co_spawn(socket.get_executor(), watchdog(), asio::detached);
}

// One coarse timer per connection: setting a deadline is a store, and the
// timer never has to be cancelled and re-armed on the request path.
asio::awaitable<void> Connection::watchdog() {
  // Keeps the connection alive for as long as the watchdog runs.
  auto self = shared_from_this();
  while (!closed_) {
    auto now = Clock::now();
    // A missed write deadline always closes. A missed read deadline is cleared first, so its hook
    // runs once for each deadline set.
    if (now >= write_deadline_) {
      close();
      break;
    }
    if (now >= read_deadline_) {
      read_deadline_ = Clock::time_point::max();
      if (on_read_timeout) {
        auto hook = on_read_timeout;  // the hook may close the connection, which drops it
        hook();
      } else {
        close();
      }
      // Loops back so closed_ is checked again, since the hook or close may have set it.
      continue;
    }
    // Sleeps until the nearest deadline but for at most one tick, so a deadline that a store moved
    // earlier is seen within a tick.
    timer_.expires_at(std::min({read_deadline_, write_deadline_, now + tick_}));
    co_await timer_.async_wait(kNoThrow);
  }
}

void Connection::close() {
  if (closed_) return;
  // closed_ makes a second close do nothing. Clearing the hook drops whatever it captured.
  closed_ = true;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  timer_.cancel();
  on_read_timeout = nullptr;
}

boost::beast::flat_buffer::mutable_buffers_type Connection::read_space(std::size_t room) {
  // Prepares the larger of the room asked for and the buffer's free capacity, held between 4 and
  // 64 KiB. Example: asking 10 bytes of an empty buffer prepares 4096.
  room = std::max(room, buffer.capacity() - buffer.size());
  return buffer.prepare(std::clamp<std::size_t>(room, 4096, 65536));
}

bool Connection::read_now(asio::mutable_buffer into, std::tuple<error_code, std::size_t>& read) {
  if (!socket.non_blocking()) return false;
  error_code ec;
  std::size_t n = socket.read_some(into, ec);
  // Nothing there yet: the caller falls back to an asynchronous read.
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  read = std::tuple(ec, n);
  return true;
}

asio::awaitable<error_code> Connection::read_more(std::size_t room, bool at_once) {
  if (closed_) co_return asio::error::operation_aborted;
  auto space = read_space(room);
  std::tuple<error_code, std::size_t> read;
  // at_once first tries a read without suspending, which skips a trip through the event loop when
  // bytes are already waiting.
  if (!at_once || !read_now(space, read)) read = co_await socket.async_read_some(space, kNoThrow);
  auto [ec, got] = read;
  buffer.commit(got);
  // Records whether this read filled all the space it was given.
  last_read_full_ = got == space.size();
  co_return ec;
}

asio::awaitable<std::tuple<error_code, std::size_t>> Connection::read_into(
    asio::mutable_buffer into, bool at_once) {
  if (closed_) co_return std::tuple(error_code(asio::error::operation_aborted), std::size_t{0});
  std::tuple<error_code, std::size_t> read;
  if (at_once && read_now(into, read)) co_return read;
  co_return co_await socket.async_read_some(into, kNoThrow);
}

asio::awaitable<void> Connection::linger_and_close() {
  error_code ec;
  // Half-closes, then drains what the peer still sends for up to 5 s or the body time-out,
  // whichever is shorter, before closing. Closing a socket with unread data can make the system
  // send a reset, which may wipe an answer the peer has not yet read. The buffer is cleared each
  // round, so it never grows.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  auto limit =
      Clock::now() + std::min<Clock::duration>(std::chrono::seconds(5), options().body_timeout);
  while (!ec && !closed_ && Clock::now() < limit) {
    // The limit is also the read deadline, so the watchdog ends a read that never completes.
    read_deadline_ = limit;
    buffer.clear();
    ec = co_await read_more();
  }
  close();
}

// ---- helpers shared by both protocols ----

// After the grace, `received` bytes last the body received / rate seconds.
// Bounded to about 30 years, so that no size overflows the clock.
Connection::Clock::time_point body_deadline(const HttpServerOptions& o,
                                            Connection::Clock::time_point now,
                                            Connection::Clock::time_point start,
                                            std::size_t received) {
  // Example: 1,000,000 bytes at a minimum rate of 100,000 B/s last 10 s. The deadline is start
  // plus grace plus 10 s, unless the body time-out counted from now comes first.
  auto progress = now + o.body_timeout;
  if (o.body_min_rate == 0) return progress;
  double seconds =
      std::min(static_cast<double>(received) / static_cast<double>(o.body_min_rate), 1e9);
  auto lasts = std::chrono::duration_cast<Connection::Clock::duration>(
      std::chrono::duration<double>(seconds));
  return std::min(progress, start + o.body_rate_grace + lasts);
}

std::string_view http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Cached per thread and per second: the text is formatted again only when the second changes.
  // The returned view points into this thread's buffer.
  thread_local std::time_t cached = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    // A failed format gives an empty date rather than a negative length.
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached = now;
  }
  return {text, length};
}

// Headers that shape the connection or the message's framing, compared without regard to case.
bool is_framing_header(std::string_view name) {
  for (std::string_view n : {"content-length", "transfer-encoding", "connection", "keep-alive",
                             "proxy-connection", "upgrade", "te"}) {
    if (iequals(name, n)) return true;
  }
  return false;
}

bool is_sendable_header(const Header& header) {
  return is_token(header.name) && is_framable_header_value(header.value);
}

unsigned final_status(unsigned status) {
  // A code under 200 or over 999 becomes 500: a 1xx code is no final answer, and a status code has
  // three digits.
  return status >= 200 && status <= 999 ? status : 500;
}

std::string path_of_target(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    // Absolute form: the path starts after "scheme://authority".
    auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      auto path_start = target.find_first_of("/?", scheme_end + 3);
      if (path_start == std::string_view::npos || target[path_start] == '?') return "/";
      target.remove_prefix(path_start);
    }
  }
  return std::string(target.substr(0, target.find('?')));
}

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c) {
  c->start_watchdog();
  c->read_deadline_after(c->options().header_timeout);
  // HTTP/2 with prior knowledge starts with its fixed preface, which no
  // HTTP/1.1 request line can begin with; a mismatch at any byte decides.
  for (;;) {
    // Compares only as many bytes as have arrived. "GET " differs at its first byte and goes to
    // HTTP/1.1, while "PRI * HT" so far reads on.
    std::string_view got(static_cast<const char*>(c->buffer.data().data()), c->buffer.size());
    std::size_t n = std::min(got.size(), kH2Preface.size());
    if (got.substr(0, n) != kH2Preface.substr(0, n)) {
      co_await serve_http1(c);
      break;
    }
    if (n == kH2Preface.size()) {
      co_await serve_http2(c);
      break;
    }
    // A failed read before the protocol is known ends the connection.
    auto read_failed = co_await c->read_more();
    if (read_failed) break;
  }
  c->close();
}

void start_connection(tcp::socket socket, std::shared_ptr<const ServerShared> shared) {
  error_code ignored;
  // Turns off Nagle's delay so small answers go out at once; a failure to set it is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  auto executor = socket.get_executor();
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(shared));
  asio::co_spawn(executor, serve_connection(std::move(connection)), asio::detached);
}

}  // namespace
}  // namespace detail

// ---- listener ----

struct HttpServer::Listener {
  Listener(asio::io_context& context, std::vector<asio::io_context*> contexts)
      : connection_contexts(std::move(contexts)),
        one_thread_per_context(!connection_contexts.empty()),
        acceptor(asio::make_strand(context)),
        pause(acceptor.get_executor()) {
    // With no connection contexts given, every connection lives on the listener's own context.
    // one_thread_per_context was already computed false before this push, so those connections get
    // strands.
    if (connection_contexts.empty()) connection_contexts.push_back(&context);
  }

  // Where the next accepted connection lives; only the accept loop touches it.
  // On a context that only one thread runs, a connection's tasks can never run
  // at the same time anyway, and a strand would only add its queue, its lock
  // and its type-erased hand-offs to every completion.
  asio::any_io_executor next_connection_executor() {
    asio::io_context& next = *connection_contexts[next_context];
    // Round robin: with three contexts, connections go to 0, 1, 2, 0 and so on.
    next_context = (next_context + 1) % connection_contexts.size();
    if (one_thread_per_context) return next.get_executor();
    return asio::make_strand(next);
  }

  std::vector<asio::io_context*> connection_contexts;
  const bool one_thread_per_context;
  std::size_t next_context = 0;
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  // Read by every connection. bind sets its options and start sets its handler before the accept
  // loop is spawned.
  std::shared_ptr<detail::ServerShared> shared = std::make_shared<detail::ServerShared>();
  bool started = false;
  bool stopped = false;
};

namespace {

// Failures that concern only the connection being accepted, so the loop accepts the next at once
// without pausing.
bool is_per_connection_failure(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::Listener> l) {
  for (;;) {
    // The socket is created on the next connection's executor, so the accepted connection already
    // lives on its context.
    tcp::socket socket(l->next_connection_executor());
    auto [ec] = co_await l->acceptor.async_accept(socket, detail::kNoThrow);
    // Checked before the error: once the destructor closes the acceptor, the pending accept fails,
    // and that must not be logged or paused on.
    if (l->stopped) co_return;
    if (!ec) {
      detail::start_connection(std::move(socket), l->shared);
      continue;
    }
    if (is_per_connection_failure(ec)) continue;
    log::error(detail::kLogTarget, "accept error: {}", IoError::from_os(ec.value()).display());
    // Any other accept error pauses the loop for a second, so it does not spin on a failure that
    // repeats.
    l->pause.expires_after(std::chrono::seconds(1));
    co_await l->pause.async_wait(detail::kNoThrow);
    if (l->stopped) co_return;
  }
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}

Result<std::unique_ptr<HttpServer>, IoError> HttpServer::bind(asio::io_context& context,
                                                              const tcp::endpoint& endpoint,
                                                              HttpServerOptions options) {
  return bind(context, endpoint, options, {});
}

Result<std::unique_ptr<HttpServer>, IoError> HttpServer::bind(
    asio::io_context& context, const tcp::endpoint& endpoint, HttpServerOptions options,
    std::vector<asio::io_context*> connection_contexts) {
  auto listener = std::make_shared<Listener>(context, std::move(connection_contexts));
  listener->shared->options = options;
  auto& acceptor = listener->acceptor;
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
#if !defined(_WIN32)
  // Lets a restarted server bind while its old connections sit in TIME-WAIT.
  // On POSIX systems this never lets a second listener take a port that is
  // listened on, so a busy address still fails with AddrInUse. (On Windows
  // the option would allow that, so the listener stays exclusive there.)
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  // Up to 128 connections may wait in the backlog before they are accepted.
  if (!ec) acceptor.listen(128, ec);
  if (ec) return err(IoError::from_os(ec.value()));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(listener)));
}

// The Listener is shared with the accept loop, so it outlives the server. Closing is posted so
// that stopped and the acceptor are touched only on the acceptor's strand, where the loop runs.
HttpServer::~HttpServer() {
  auto l = listener_;
  asio::post(l->acceptor.get_executor(), [l] {
    l->stopped = true;
    error_code ignored;
    l->acceptor.close(ignored);
    l->pause.cancel();
  });
}

void HttpServer::start(Handler handler) {
  // A second start is ignored, and the handler is set before the loop is spawned.
  if (listener_->started) return;
  listener_->started = true;
  listener_->shared->handler = std::move(handler);
  asio::co_spawn(listener_->acceptor.get_executor(), accept_loop(listener_), asio::detached);
}

tcp::endpoint HttpServer::local_endpoint() const {
  error_code ec;
  return listener_->acceptor.local_endpoint(ec);
}

}  // namespace tollmark::http
