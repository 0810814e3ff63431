#pragma once
// The HTTP server: one TCP listener that speaks HTTP/1.1 (with keep-alive and
// pipelining) and HTTP/2 with prior knowledge (no TLS), told apart by the
// first bytes of each connection. Every connection is its own task; every
// request is handed to one Handler, whose answer is written back.
//
// What a handler sees:
// - header names in lower case, values as received, in the order received;
//   HTTP/2 pseudo-headers are not among them (they give method and target),
//   nor are fields sent after the body (trailers, on both protocols);
// - the body, buffered whole up to the body limit (2,097,152 bytes by
//   default). A larger body is not buffered: the handler gets the headers and
//   `body_too_large` and answers itself (413). On HTTP/1.1 the connection is
//   then closed after the answer (the rest of the body is read and dropped for
//   a short while first, so that the client sees the answer); on HTTP/2 a
//   client still sending is told to stop with RST_STREAM NO_ERROR once the
//   answer is complete. The body of such a request is empty.
//
// What a handler gives back:
// - std::nullopt: no answer; the request is dropped with its connection
//   (HTTP/1.1) or its stream (HTTP/2, RST_STREAM INTERNAL_ERROR);
// - a Response: its headers are sent in the order given, repeated names
//   allowed. The server frames the body itself: Content-Length for a byte
//   body, chunked transfer (HTTP/1.1) or DATA frames (HTTP/2) for a stream, so
//   "content-length", "transfer-encoding", "connection", "keep-alive",
//   "proxy-connection", "upgrade" and "te" given by the handler are not sent. A
//   header whose name or value could break the framing (CR, LF, NUL, a name
//   with separators) is not sent either. Names are sent as given on HTTP/1.1
//   and in lower case on HTTP/2. A "date" header is added unless given.
//
// A streamed body is pulled one chunk at a time: the next chunk is asked for
// only when the previous one has been handed to the socket (HTTP/1.1) or taken
// by the HTTP/2 layer within the client's flow-control window, so a slow
// client slows the source down, up to the source's deadline() and as long as
// the write time-out allows (below). A chunk of kind Error ends the body
// abnormally: HTTP/1.1 closes the connection without the last chunk, HTTP/2
// resets the stream with INTERNAL_ERROR. When the client goes away the source
// is destroyed at once (see below), or at the next write that fails; that is
// how upstream work is cancelled.
//
// Cancellation: the handler and a pending BodySource::next() run with a bound
// cancellation slot. When the client goes away (HTTP/1.1: the connection is
// closed or reset; HTTP/2: the stream is reset or the connection ends), the
// server emits terminal cancellation into that task at once: the operation
// it awaits ends with operation_aborted (a further co_await throws it), and
// once the task has unwound the source is destroyed. An answer given after
// that is dropped. A task that ignores cancellation is
// waited for. On HTTP/1.1 the socket is read while such a task waits, to
// notice the client going: an end of stream counts as gone (the connection is
// closed), and bytes of a pipelined request are kept for after the answer. A
// task that completes without waiting costs no read.
//
// The tasks of one connection (its HTTP/2 streams included) never run at the
// same time; different connections run in parallel on the loop's worker
// threads. A connection stays on the context that it was accepted onto for its
// whole life. With the single-context bind, each connection has a strand of
// that context, so the context may be run by any number of threads. With
// `connection_contexts`, each of those must be run by exactly one thread (as
// the event loop's workers are), and connections use the context's own
// executor.
//
// Time-outs (HttpServerOptions): a new connection must send its first request
// header within header_timeout (30 s); between requests a keep-alive
// connection may stay idle for idle_timeout (120 s); once a request has begun,
// its header must be complete within header_timeout (30 s); a request body must
// make progress at least every body_timeout (30 s), and keep up a minimum
// average rate: after a grace of body_rate_grace (30 s) from the end of the
// header, at least body_min_rate (1,024 bytes a second) times the time since
// the grace ended must have arrived, so that a body that trickles in (a byte a
// second, each within the 30 s) cannot hold its connection for ever, while
// one on a slow link still gets through (0 turns the rate off); every write
// must make progress within write_timeout (60 s). A connection that misses
// one is closed without an answer, except that on HTTP/1.1 a body that misses
// either of its two rules is answered 408 first (then the connection closes).
// While a handler runs or a stream waits for its source, no read time-out
// applies. An HTTP/2 connection without open streams gets a GOAWAY after
// idle_timeout. On HTTP/2 each stream still being received has the same
// clocks: its header must be complete within header_timeout, its body must
// make progress every body_timeout and keep up the minimum rate, or that
// stream alone is reset with RST_STREAM CANCEL (its body dropped) and the
// connection goes on; while the server itself holds back a stream's window
// (below), its clocks do not run.
// Each HTTP/2 stream's answer has the write time-out too: once some of its
// bytes (a whole body or a streamed chunk), or its end, wait on the client's
// flow-control window and none of them has gone out for write_timeout, that
// stream alone is reset with RST_STREAM CANCEL, what it holds is dropped (its
// source destroyed, which cancels the upstream work it holds) and the
// connection goes on. A stream whose handler or source is still working has
// no such clock; one that waits behind the connection's own writes is covered
// by the connection's.
// Time-outs are checked by one coarse timer per connection and may fire up to
// ten seconds late (half the shortest time-out, when that is less).
//
// Malformed requests: a bad request line or header gets 400 (so does a
// Transfer-Encoding whose last coding is not chunked, since the body's end is
// then unknown), a header over header_limit 431, each followed by closing the
// connection; so does a chunk-size line, or a trailer section, that has not
// ended within header_limit bytes (400), so that a line which never ends is
// not kept; a truncated or stalled request is closed by the time-outs.
// HTTP/2 protocol errors are nghttp2's: RST_STREAM for a bad stream, GOAWAY
// for a bad connection.
// HTTP/2 settings: at most 128 concurrent streams, 64 KiB stream windows. A
// stream over the limit (one that a client opens while 128 of its streams are
// open or half-closed) is refused alone with RST_STREAM REFUSED_STREAM, before
// its request reaches the handler, so that the client may send it again; the
// connection and its other streams go on.
// Request bodies being received on one connection are held to a bound: while
// they hold more than body_limit together, only the oldest of those streams
// gets its window back as it sends (so that one can always finish), the
// others wait for theirs until the total has come down. A connection thus
// keeps at most about twice body_limit plus one stream window per stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_types.h"
#include "platform/io_error.h"
#include "platform/result.h"

namespace tollmark::http {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query (HTTP/2 ":path")
  std::string path;    // the target up to "?"
  Headers headers;     // lower-case names, in the order received
  std::string body;
  bool body_too_large = false;

  // The first value of the header with this (lower-case) name, or nullptr.
  const std::string* header(std::string_view lower_name) const;
};

struct Chunk {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::End;
  std::string data;  // the bytes of a Data chunk; for Error, a text for the debug log
};

// A pulled response body. next() is called again only after the previous
// chunk has been handed on; after End or Error it is not called again. The
// source is destroyed when the body ends, errs or the client goes away.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<Chunk> next() = 0;
  // When the body must have ended (an upstream's time limit, say). Once it
  // has passed while the server waits for a slow client to take the last
  // chunk, the server stops waiting: it calls next() once more, so that the
  // source can report how it ended, and ends the body abnormally.
  virtual std::chrono::steady_clock::time_point deadline() const {
    return std::chrono::steady_clock::time_point::max();
  }
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::unique_ptr<BodySource> stream;  // when set, body is ignored
};

// nullopt: drop the request without an answer (see above).
using Handler = std::function<boost::asio::awaitable<std::optional<Response>>(Request&)>;

// The slowest average at which a request body is still taken, and the time
// from the body's start before that average counts (see the time-outs above).
inline constexpr std::size_t kBodyMinRate = 1024;  // bytes a second
inline constexpr std::chrono::milliseconds kBodyRateGrace{30000};

struct HttpServerOptions {
  std::size_t body_limit = 2097152;
  std::size_t header_limit = 65536;  // request line and header fields together
  std::chrono::milliseconds header_timeout{30000};
  std::chrono::milliseconds idle_timeout{120000};
  std::chrono::milliseconds body_timeout{30000};
  std::size_t body_min_rate = kBodyMinRate;  // bytes a second; 0: none
  std::chrono::milliseconds body_rate_grace = kBodyRateGrace;
  std::chrono::milliseconds write_timeout{60000};
};

class HttpServer {
 public:
  // Binds a listener (backlog 128). On POSIX systems the address-reuse
  // option is set, so that a restart is not refused while connections of the
  // previous run sit in TIME-WAIT; a port another listener holds still fails.
  // On Windows the listener is exclusive (no address reuse). The error is the
  // operating system's, e.g. AddrInUse.
  static Result<std::unique_ptr<HttpServer>, IoError> bind(
      boost::asio::io_context& context, const boost::asio::ip::tcp::endpoint& endpoint,
      HttpServerOptions options = {});
  // The same, with the accepted connections spread in turn over
  // `connection_contexts` (for example every worker's context of the event
  // loop), each of which only one thread may run; the listener itself stays
  // on `context`, which any number of threads may run.
  static Result<std::unique_ptr<HttpServer>, IoError> bind(
      boost::asio::io_context& context, const boost::asio::ip::tcp::endpoint& endpoint,
      HttpServerOptions options, std::vector<boost::asio::io_context*> connection_contexts);

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops accepting; connections already open run on until they end. Must
  // happen while its io_context still exists.
  ~HttpServer();

  // Spawns the accept loop; call once. Accept failures never end it: a
  // refused, reset or aborted connection is skipped, any other failure is
  // logged ("accept error: ...") and accepting resumes after one second.
  void start(Handler handler);

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  struct Listener;

 private:
  explicit HttpServer(std::shared_ptr<Listener> listener);
  std::shared_ptr<Listener> listener_;
};

}  // namespace tollmark::http
