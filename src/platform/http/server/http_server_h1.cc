// HTTP/1.1 on one connection: requests are read and answered one after the
// other (pipelined requests wait in the read buffer), with keep-alive.

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>
#include <exception>

#include "platform/ascii.h"
#include "platform/http/server/http_server_connection.h"
#include "platform/http/server/http_server_response.h"
#include "platform/log/log.h"

namespace tollmark::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using bstring_view = boost::beast::string_view;

namespace {

// Fills a Request straight from the parser's callbacks, without an
// intermediate field container. The body limit is ours rather than Beast's so
// that the header is complete and usable when the body is too large.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& request, const HttpServerOptions& options)
      : request_(request), body_limit_(options.body_limit) {
    body_limit(boost::none);
    header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
  }

  int version() const { return version_; }
  std::size_t body_size() const { return request_.body.size(); }
  bool expects_continue() const { return expect_continue_; }
  bool too_large() const { return too_large_; }

 private:
  void on_request_impl(bhttp::verb, bstring_view method, bstring_view target, int version,
                       error_code&) override {
    request_.method.assign(method);
    request_.target.assign(target);
    request_.path = path_of_target(std::string_view(target));
    version_ = version;
  }

  void on_response_impl(int, bstring_view, int, error_code& ec) override {
    ec = bhttp::error::bad_version;
  }

  void on_field_impl(bhttp::field field, bstring_view name, bstring_view value,
                     error_code&) override {
    // Chunked trailers come here too; they are not part of the header.
    if (is_header_done()) return;
    if (field == bhttp::field::expect && iequals(std::string_view(value), "100-continue")) {
      expect_continue_ = true;
    }
    if (field == bhttp::field::transfer_encoding) transfer_encoding_ = true;
    Header& h = request_.headers.emplace_back();
    h.name.resize(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) h.name[i] = ascii_lower(name[i]);
    h.value.assign(value);
  }

  // A body whose transfer coding does not end in chunked has no length that
  // can be known: reading it as no body would take its bytes for the next
  // request.
  void on_header_impl(error_code& ec) override {
    if (transfer_encoding_ && !chunked()) ec = bhttp::error::bad_transfer_encoding;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (length && *length > body_limit_) {
      too_large_ = true;
      ec = bhttp::error::body_limit;
    } else if (length) {
      request_.body.reserve(static_cast<std::size_t>(*length));
    }
  }

  std::size_t on_body_impl(bstring_view body, error_code& ec) override {
    if (request_.body.size() + body.size() > body_limit_) {
      too_large_ = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    request_.body.append(body);
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t size, bstring_view, error_code& ec) override {
    if (size > body_limit_ - request_.body.size()) {
      too_large_ = true;
      ec = bhttp::error::body_limit;
    }
  }

  std::size_t on_chunk_body_impl(std::uint64_t, bstring_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  Request& request_;
  std::size_t body_limit_;
  int version_ = 11;
  bool expect_continue_ = false;
  bool transfer_encoding_ = false;
  bool too_large_ = false;
};

enum class ReadOutcome { Complete, TooLarge, Closed, BadRequest, HeaderTooLarge, BodyTooLate };

// Feeds buffered bytes to the parser, reading more as needed, until the
// header (or, with `body`, the whole message, whose body began at
// `body_start`) is parsed.
asio::awaitable<ReadOutcome> parse(Connection& c, RequestParser& parser, bool body,
                                   Connection::Clock::time_point body_start = {}) {
  const auto& o = c.options();
  bool started = parser.got_some();
  for (;;) {
    if (c.buffer.size() > 0) {
      if (!started) {
        // The header clock starts with the request's first byte.
        started = true;
        c.read_deadline_after(o.header_timeout);
      }
      error_code ec;
      std::size_t used = parser.put(c.buffer.data(), ec);
      c.buffer.consume(used);
      if (parser.too_large()) co_return ReadOutcome::TooLarge;
      if (!ec || ec == bhttp::error::need_more) {
        if (body ? parser.is_done() : parser.is_header_done()) co_return ReadOutcome::Complete;
        // The parser takes body bytes as they come, so what it leaves is a
        // chunk line or the trailers, which it only takes once they end.
        // Beast bounds neither: without a bound of our own, a line that never
        // ends would grow the buffer for as long as the client sends.
        if (body && c.buffer.size() > o.header_limit) co_return ReadOutcome::BadRequest;
        if (!ec && c.buffer.size() > 0) continue;
      } else if (ec == bhttp::error::header_limit) {
        co_return ReadOutcome::HeaderTooLarge;
      } else {
        co_return ReadOutcome::BadRequest;
      }
    }
    if (body) {
      auto now = Connection::Clock::now();
      auto deadline = body_deadline(o, now, body_start, parser.body_size());
      if (deadline <= now) co_return ReadOutcome::BodyTooLate;
      c.read_deadline_at(deadline);
    }
    auto read_failed = co_await c.read_more();
    // A late read of a body was stopped (stop_late_reads).
    if (read_failed == asio::error::operation_aborted && body && !c.closed()) {
      co_return ReadOutcome::BodyTooLate;
    }
    if (read_failed) co_return ReadOutcome::Closed;
  }
}

// While a body is read, the watchdog stops a read that is late rather than
// closing the connection.
void stop_late_reads(Connection& c) {
  c.on_read_timeout = [&c] {
    boost::system::error_code ignored;
    c.socket.cancel(ignored);
  };
}

// Reads the body; one that comes too late, by either of its rules, is
// answered 408 before the connection closes, so that a client still sending
// learns why.
asio::awaitable<ReadOutcome> read_body(Connection& c, RequestParser& parser) {
  stop_late_reads(c);
  auto outcome = co_await parse(c, parser, true, Connection::Clock::now());
  c.on_read_timeout = nullptr;
  co_return outcome;
}

// How far the body is made ready ahead of what has arrived: its bytes are
// cleared before a read may fill them, and a client that announces a large
// body and sends little makes the server hold no more than this beyond it.
constexpr std::size_t kBodyReadAhead = 65536;

// Reads a body whose length the head gave straight into the body: what came
// with the head is taken from the buffer, the rest is read from the socket
// into place, in as few reads as the socket allows and never a byte past the
// body, so that a pipelined request stays where the next parse reads it. The
// rules and answers of read_body hold.
asio::awaitable<ReadOutcome> read_body_into_place(Connection& c, std::string& body,
                                                  std::size_t length) {
  const auto& o = c.options();
  const auto start = Connection::Clock::now();
  std::size_t filled = std::min(c.buffer.size(), length);
  body.reserve(length);
  body.assign(static_cast<const char*>(c.buffer.data().data()), filled);
  c.buffer.consume(filled);
  stop_late_reads(c);
  auto outcome = ReadOutcome::Complete;
  bool at_once = true;  // the socket may hold the rest already
  while (filled < length) {
    auto now = Connection::Clock::now();
    auto deadline = body_deadline(o, now, start, filled);
    if (deadline <= now) {
      outcome = ReadOutcome::BodyTooLate;
      break;
    }
    c.read_deadline_at(deadline);
    if (body.size() == filled) body.resize(std::min(length, filled + kBodyReadAhead));
    const std::size_t room = body.size() - filled;
    auto [ec, n] = co_await c.read_into(asio::buffer(body.data() + filled, room), at_once);
    if (ec) {
      outcome = ec == asio::error::operation_aborted && !c.closed() ? ReadOutcome::BodyTooLate
                                                                    : ReadOutcome::Closed;
      break;
    }
    filled += n;
    // A read that did not fill its room took all that the socket had.
    at_once = n == room;
  }
  c.on_read_timeout = nullptr;
  co_return outcome;
}

// Watches the socket while a request's task runs (the handler, the relay
// of a streamed body), so that a client that goes away is noticed at once:
// its end of stream or reset closes the connection and emits terminal
// cancellation into the task, which then unwinds. Bytes that arrive meanwhile
// (a pipelined request) stay in the connection's buffer for later, and
// reading pauses once the buffer holds a header's worth.
//
// The socket is only read once a task has to wait: one that completes
// without waiting (most answers) costs no read.
class ClientWatch {
 public:
  explicit ClientWatch(Connection& c)
      : c_(c), state_(std::make_shared<State>(c.socket.get_executor())) {}

  // The task's value; nullopt when the client has gone (the task has then
  // ended too). A task's exception is thrown on.
  template <class T>
  asio::awaitable<std::optional<T>> run(asio::awaitable<T> task) {
    auto out = std::make_shared<Outcome<T>>();
    auto state = state_;
    if (state->gone) co_return std::nullopt;
    auto executor = c_.socket.get_executor();
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(out->cancel.slot(),
                                                [out, state](std::exception_ptr e, T value) {
                                                  out->done = true;
                                                  out->error = std::move(e);
                                                  out->value = std::move(value);
                                                  state->wake.notify();
                                                }));
    // A task that completes without waiting is done after one turn.
    if (!out->done) co_await asio::post(executor, asio::use_awaitable);
    if (!out->done) {
      state->cancel = &out->cancel;
      for (;;) {
        if (!state->gone && !state->reading && !c_.closed() &&
            c_.buffer.size() < c_.options().header_limit) {
          start_reading();
        }
        if (out->done) break;
        co_await state->wake.wait();
      }
      state->cancel = nullptr;
    }
    if (state->gone) co_return std::nullopt;
    if (out->error) std::rethrow_exception(out->error);
    co_return std::move(out->value);
  }

  // Whether the client has gone (its end of stream or a reset was read).
  bool gone() const { return state_->gone; }

  // Whether the watch's read is in flight.
  bool reading() const { return state_->reading; }

  // Until the watch's read in flight has completed. One begun while a
  // response was made is the next request's first read, rather than being
  // cancelled and made again: its bytes are in the buffer, or its end of
  // stream or error has closed the connection.
  asio::awaitable<void> finish_read() {
    auto state = state_;
    while (state->reading) co_await state->wake.wait();
  }

  // Ends the watch's read, so that the buffer and the socket are the
  // serving loop's own again.
  asio::awaitable<void> stop() {
    auto state = state_;
    if (!state->reading) co_return;
    state->stopping = true;
    error_code ignored;
    c_.socket.cancel(ignored);
    while (state->reading) co_await state->wake.wait();
    state->stopping = false;
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : wake(executor) {}
    Signal wake;
    bool reading = false;
    bool stopping = false;
    bool gone = false;
    asio::cancellation_signal* cancel = nullptr;  // of the task running now
  };

  template <class T>
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
    T value{};
    asio::cancellation_signal cancel;
  };

  void start_reading() {
    auto state = state_;
    Connection& c = c_;
    state->reading = true;
    c.socket.async_read_some(c.read_space(), [state, &c](error_code ec, std::size_t n) {
      state->reading = false;
      c.buffer.commit(n);
      if ((ec || n == 0) && !(state->stopping && ec == asio::error::operation_aborted)) {
        state->gone = true;
        c.close();
        if (state->cancel) state->cancel->emit(asio::cancellation_type::terminal);
      }
      state->wake.notify();
    });
  }

  Connection& c_;
  std::shared_ptr<State> state_;
};

void append_status_line(std::string& out, unsigned status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason != "<unknown-status>") out.append(reason.data(), reason.size());
  out += "\r\n";
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  out.append(value);
  out += "\r\n";
}

// How this connection frames its responses.
struct Framing {
  int version = 11;
  bool keep_alive = true;
};

// A response on the connection: its head with Content-Length or chunked
// framing, then the body as it comes (unframed for HTTP/1.0, which cannot
// take chunks and whose streamed body ends with the connection). The head,
// a whole body and the last chunk are written straight from here, without a
// coroutine of the sink's own: what the write refers to lives in the sink.
class Http1Sink {
 public:
  static constexpr bool kWrites = true;

  Http1Sink(Connection& c, Framing& framing, std::string& head, const ClientWatch& watch)
      : c_(c), framing_(framing), head_(head), watch_(watch) {}

  bool gone() const { return watch_.gone(); }

  asio::awaitable<error_code> send(const ResponseHead& head, const std::string& body) {
    std::string length;
    if (head.framed) length = "content-length: " + std::to_string(body.size()) + "\r\n";
    build_head(head, length);
    parts_ = {asio::buffer(head_), asio::buffer(head.no_body ? std::string_view() : body)};
    return c_.write_all(parts_);
  }

  asio::awaitable<error_code> start(const ResponseHead& head) {
    chunked_ = framing_.version >= 11;
    if (!chunked_) framing_.keep_alive = false;
    build_head(head, chunked_ && head.framed ? "transfer-encoding: chunked\r\n" : "");
    parts_ = {asio::buffer(head_)};
    return c_.write_all(parts_);
  }

  asio::awaitable<error_code> take(const std::string& chunk,
                                   Connection::Clock::time_point deadline) {
    if (!chunked_) {
      parts_ = {asio::buffer(chunk)};
    } else {
      int n = std::snprintf(size_line_, sizeof size_line_, "%zx\r\n", chunk.size());
      parts_ = {asio::buffer(size_line_, static_cast<std::size_t>(n)), asio::buffer(chunk),
                asio::buffer("\r\n", 2)};
    }
    return c_.write_all(parts_, deadline);
  }

  Taken taken(error_code ec, Connection::Clock::time_point deadline) const {
    if (!ec) return Taken::Yes;
    if (ec == asio::error::timed_out && Connection::Clock::now() >= deadline) return Taken::Late;
    return Taken::Failed;
  }

  // The caller drops the connection.
  bool failed() { return false; }

  // An unframed body has nothing to write: the connection's end is its end.
  asio::awaitable<error_code> end() {
    parts_ = {};
    if (chunked_) parts_[0] = asio::buffer("0\r\n\r\n", 5);
    return c_.write_all(parts_);
  }

 private:
  // The status line and headers, ending with the blank line.
  void build_head(const ResponseHead& head, std::string_view framing) {
    head_.clear();
    append_status_line(head_, head.status);
    bool has_date = false;
    for (const auto& h : head.headers) {
      if (is_sent_header(h, has_date)) append_header(head_, h.name, h.value);
    }
    if (!has_date) append_header(head_, "date", http_date());
    head_.append(framing);
    if (!framing_.keep_alive) {
      head_ += "connection: close\r\n";
    } else if (framing_.version == 10) {
      head_ += "connection: keep-alive\r\n";
    }
    head_ += "\r\n";
  }

  Connection& c_;
  Framing& framing_;
  std::string& head_;
  const ClientWatch& watch_;
  bool chunked_ = true;
  char size_line_[24];
  // What the write in progress writes; the parts it leaves out are empty.
  std::array<asio::const_buffer, 3> parts_;
};

asio::awaitable<void> answer_error_and_close(Connection& c, std::string_view status_line) {
  std::string out = "HTTP/1.1 ";
  out.append(status_line);
  out += "\r\ncontent-length: 0\r\nconnection: close\r\ndate: ";
  out.append(http_date());
  out += "\r\n\r\n";
  auto write_failed = co_await c.write_all(asio::buffer(out));
  if (!write_failed) co_await c.linger_and_close();
}

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<Connection> cp) {
  Connection& c = *cp;
  const auto& o = c.options();
  std::string head;
  ClientWatch watch(c);
  for (;;) {
    if (watch.reading()) co_await watch.finish_read();
    Request request;
    RequestParser parser(request, o);
    ReadOutcome outcome = co_await parse(c, parser, false);
    if (outcome == ReadOutcome::Closed) co_return;
    if (outcome == ReadOutcome::BadRequest)
      co_return co_await answer_error_and_close(c, "400 Bad Request");
    if (outcome == ReadOutcome::HeaderTooLarge) {
      co_return co_await answer_error_and_close(c, "431 Request Header Fields Too Large");
    }

    Framing x;
    x.version = parser.version();
    x.keep_alive = parser.keep_alive();
    auto length = parser.content_length();
    if (outcome == ReadOutcome::TooLarge || (length && *length > o.body_limit)) {
      request.body_too_large = true;
    } else if (!parser.is_done()) {
      if (parser.expects_continue() && x.version >= 11) {
        auto continue_failed =
            co_await c.write_all(asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25));
        if (continue_failed) co_return;
      }
      if (length && !parser.chunked()) {
        outcome = co_await read_body_into_place(c, request.body, static_cast<std::size_t>(*length));
      } else {
        parser.eager(true);
        outcome = co_await read_body(c, parser);
      }
      if (outcome == ReadOutcome::Closed) co_return;
      if (outcome == ReadOutcome::BadRequest)
        co_return co_await answer_error_and_close(c, "400 Bad Request");
      if (outcome == ReadOutcome::BodyTooLate) {
        co_return co_await answer_error_and_close(c, "408 Request Timeout");
      }
      request.body_too_large = outcome == ReadOutcome::TooLarge;
    }
    // The rest of an oversized body is never read: the connection ends after
    // the answer.
    if (request.body_too_large) {
      x.keep_alive = false;
      request.body.clear();
    }

    c.clear_read_deadline();
    // The whole response is one task of the watch, the handler and a
    // streamed body alike: the client going away cancels whatever it waits
    // for (the handler, the next chunk or a write). A task of its own for
    // every chunk cost more than the rest of the relay's work on it.
    auto answer = respond(c.shared->handler, request, Http1Sink(c, x, head, watch));
    auto answered = co_await watch.run(std::move(answer));
    // No answer, a failed one, or a client that has gone: the connection is
    // dropped.
    if (!answered.value_or(false) || !x.keep_alive) {
      co_await watch.stop();
      if (!answered.value_or(false)) co_return;
      co_return co_await c.linger_and_close();
    }
    // The watch's read may go on into the next request (above), but not
    // beside the parser taking bytes that are here already, nor into a
    // buffer that is given back.
    const bool shrink = c.buffer.size() == 0 && c.buffer.capacity() > 16384;
    if (c.buffer.size() > 0 || shrink) co_await watch.stop();
    if (shrink) c.buffer.shrink_to_fit();
    if (head.capacity() > 16384) std::string().swap(head);
    c.read_deadline_after(o.idle_timeout);
  }
}

}  // namespace tollmark::http::detail
