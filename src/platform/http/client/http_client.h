#pragma once
// The outgoing HTTP client, on the application's boost::asio::io_context.
// Two transports behind one interface:
// - plain http:// URLs without credentials, when no proxy is set for http
//   (the local model server, upstreams on the loopback), and only for GET,
//   POST and HEAD: the client's own HTTP/1.1 connections
//   (http_client_plain.h), which cost a relayed request a fraction of what
//   curl's set-up, polls and socket registrations do;
// - everything else (TLS, proxies, other methods): libcurl's multi-socket
//   interface (http_client_curl.h), asio watching curl's sockets and its
//   timer; name resolution is curl's own (its resolver thread).
// Both behave as described below; nothing blocks a loop thread. Each
// transport fills in the body of its answers (http_client_body.h), which is
// where a response's lifetime and time-out are kept.
//
//   auto client = HttpClient::create(loop.contexts(), settings); // once, at start-up
//   auto sent = co_await client->send({"POST", url, headers, body});
//   if (!sent) ... sent.error().is_connect() ...
//   ClientResponse& response = *sent;                          // status and headers
//   while (auto chunk = co_await response.next_chunk()) {      // body, chunk by chunk
//     if (!*chunk) break;                                      // nullopt: the end
//   }
//
// Threading: an HttpClient is a cheap handle; copies share one configuration
// and, for each io_context it was created with (each worker's), one curl multi
// handle and one pool of plain connections. Neither holds a descriptor until
// it carries a transfer: the multi handle is made by the first transfer
// through curl on that worker, on the worker's own thread (and again by the
// first after its idle connections were closed), so a client that no request
// uses costs no descriptor at all. `send` runs its transfer on the multi
// handle of the context that the calling coroutine's executor belongs to, the
// first context's for a caller on any other, so the transfer's sockets, curl's
// callbacks and its pool stay on the caller's worker thread. Every call into
// one multi handle runs on one strand of its context, so `send` may be called
// from any thread at once; each coroutine resumes on its own executor, never
// on the client's strand. A response of curl's may be read from another
// context (its transfer stays where it started); one of a plain connection is
// read on the executor that sent it, which runs one handler at a time (a
// worker's context has one thread; elsewhere, a strand): the exchange and
// its time-out's handler share that executor and no lock. One ClientResponse is used by one
// coroutine at a time (one `next_chunk` at a time). Every io_context must outlive every client
// handle and response.
//
// Body flow: the client keeps at most kMaxBufferedBody bytes of a response body
// that its reader has not taken yet, plus the one piece that curl hands over
// last (at most 16 KiB) and curl's own receive buffer; beyond that the transfer
// is paused until the reader asks for more; a plain connection is read only
// when its reader asks (at most 16 KiB at a time). Dropping a ClientResponse before its
// end cancels the transfer and closes its connection; a read of it that waits
// meanwhile (in another coroutine) ends with an error. `read_all` gives at most
// kMaxWholeBody bytes: a longer body fails the read (kind Body) and closes the
// connection; `next_chunk` has no such bound.
//
// Time-out: `total_timeout` bounds a request from its start to the last byte
// of its body, also while nobody reads the body: once it has run out, the
// transfer ends and its connection is closed at once, and the next read gives
// the time-out's error (see deadline()).
//
// Pooled connections: one on which anything arrived while it was idle (bytes
// nobody asked for, an end of stream, a reset) is closed, never given to a
// request. Bytes nobody asked for, found there or after an answer's end, also
// cost their origin (scheme, host and port) its kept connections: its idle
// ones are closed on every worker, and for `distrust_period` each of its
// requests has a connection of its own, closed after the answer; the first
// catch logs a warning. A request goes out again on a new connection only
// when it cannot have reached the server, or the server says it did not take
// it: its write on a pooled connection failed (plain transport), none of its
// body had gone out (curl, which also sends a request without a body again),
// or a pooled connection answered it 408 (the server's idle time ran out as
// it came); once sent, a connection that ends without an answer fails the
// request.
//
// Cancellation: `send`, `next_chunk` and `read_all` honour asio's per-operation
// cancellation through the awaiting coroutine's cancellation slot (a
// coroutine spawned with bind_cancellation_slot, the losing side of `||`). On
// a terminal cancellation the wait ends at once with an error whose cause is
// "request cancelled" (kind Request before the answer's headers, Body after),
// the transfer ends and its connection is closed; every later read of that
// response gives the same error. A coroutine that is cancelled already and
// does not throw on it (this_coro::throw_if_cancelled(false)) gets that error
// from its next call, with nothing more sent or taken.
//
// Requests: no header is added but "accept" "*/*" (when the request sets no
// "accept"), "host" and "content-length"; no user agent, no "accept-encoding"
// (bodies are read exactly as sent). Redirects are followed, at most
// `max_redirects` in a row. TLS uses the system's certificate store (a test
// may name authorities of its own: test_authorities_pem). HTTP/1.1
// is spoken to every server. Proxies come from the environment (proxy_env.h),
// read when the client is created.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http_types.h"
#include "platform/result.h"

namespace tollmark::http {

inline constexpr std::size_t kMaxBufferedBody = 64 * 1024;
// The most that read_all gives: far beyond any real answer of a chat service.
inline constexpr std::size_t kMaxWholeBody = 64 * 1024 * 1024;
// How long the connections of an origin caught sending bytes that no request
// asked for are not kept (see "Pooled connections" above).
inline constexpr std::chrono::seconds kDistrustPeriod{60};

struct ClientSettings {
  // From the start of a request until the last byte of its body; zero makes
  // every request fail at once with a time-out error.
  std::chrono::milliseconds total_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);  // TCP and TLS
  std::chrono::seconds idle_connection_timeout{
      30};                                 // a pooled connection unused this long is not reused
  std::chrono::seconds tcp_keepalive{15};  // idle time before the first keep-alive probe
  long max_redirects = 10;
  std::chrono::milliseconds distrust_period = kDistrustPeriod;
  // Every request through curl, plain http:// too (the client's tests run
  // the curl transport this way as well).
  bool curl_only = false;
  // For tests only: certificates (PEM) of authorities that TLS trusts in place
  // of the system's bundle file, so that a test can trust a throw-away
  // authority of its own. Certificates are verified all the same. No
  // configuration key or environment variable sets it.
  std::string test_authorities_pem;
};

// g++ 12 destroys twice a braced aggregate temporary or a lambda written inside
// a co_await expression; the constructor keeps `ClientRequest{...}` out of that
// case. Inside co_await, still write no braced list of headers: name it first.
struct ClientRequest {
  ClientRequest() = default;
  ClientRequest(std::string method_, std::string url_, Headers headers_ = {},
                std::string body_ = {})
      : method(std::move(method_)),
        url(std::move(url_)),
        headers(std::move(headers_)),
        body(std::move(body_)) {}

  std::string method = "POST";
  std::string url;
  Headers headers;  // sent in this order, as given
  std::string body;
};

// A failed request or body read. Its texts never hold a credential: no header
// value of the request, no userinfo of a URL, no query of a URL.
class HttpClientError {
 public:
  enum class Kind {
    Builder,   // the request could not be built (a URL that does not parse, a bad header)
    Connect,   // no connection: refused, name not resolved, TLS handshake, connect time-out
    Timeout,   // the total time-out ran out before the answer's headers
    Request,   // the request could not be sent, or no answer came back
    Redirect,  // too many redirects, or a redirect that cannot be followed
    Body,      // reading the answer's body failed (also its time-out or cancellation)
    Decode,    // the answer's body could not be decoded
  };

  HttpClientError(Kind kind, std::string text, std::vector<std::string> causes, bool timed_out);

  Kind kind() const { return kind_; }
  // The error's own text, e.g. "error sending request to http://127.0.0.1:9/v1".
  const std::string& text() const { return text_; }
  // The underlying causes, the nearest first, each with its own text.
  const std::vector<std::string>& causes() const { return causes_; }
  // A diagnostic rendering: kind, flags, text and causes.
  std::string debug() const;

  bool is_connect() const { return kind_ == Kind::Connect; }
  bool is_timeout() const { return timed_out_; }
  bool is_body() const { return kind_ == Kind::Body; }
  bool is_decode() const { return kind_ == Kind::Decode; }
  bool is_builder() const { return kind_ == Kind::Builder; }
  bool is_redirect() const { return kind_ == Kind::Redirect; }

 private:
  Kind kind_;
  std::string text_;
  std::vector<std::string> causes_;
  bool timed_out_;
};

namespace detail {
class ResponseBody;
}  // namespace detail

class ClientResponse {
 public:
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ClientResponse(const ClientResponse&) = delete;
  ClientResponse& operator=(const ClientResponse&) = delete;
  ~ClientResponse();  // cancels the transfer unless its body has been read to the end

  unsigned status() const { return status_; }
  // Every header of the final answer, names in lower case, values without the
  // surrounding blanks, in the order received (repeated names kept).
  const Headers& headers() const { return headers_; }
  // The first value of a header, `name` in any case.
  const std::string* header(std::string_view name) const;

  // The next piece of the body: the bytes that arrived since the last call
  // (waiting until some arrive), nullopt at the end. After an error or the end,
  // every further call gives the same again.
  boost::asio::awaitable<Result<std::optional<std::string>, HttpClientError>> next_chunk();
  // The rest of the body, whole.
  boost::asio::awaitable<Result<std::string, HttpClientError>> read_all();
  // When the total time-out runs out: from then on a read of the body that
  // has not ended fails with the time-out's error, whatever is at hand.
  std::chrono::steady_clock::time_point deadline() const;

 private:
  friend class HttpClient;
  ClientResponse(std::shared_ptr<detail::ResponseBody> body, unsigned status, Headers headers);

  // As its transport reads it: a transfer of curl's, or a plain exchange.
  std::shared_ptr<detail::ResponseBody> body_;
  unsigned status_ = 0;
  Headers headers_;
};

class HttpClient {
 public:
  // A client with a driver for each of `contexts` (the event loop's worker
  // contexts, the first of them first). Fails only when there is no context;
  // the text says why. It holds no descriptor of its own yet (see Threading).
  static Result<HttpClient, std::string> create(
      const std::vector<boost::asio::io_context*>& contexts, ClientSettings settings = {});
  // A client served by one context.
  static Result<HttpClient, std::string> create(boost::asio::io_context& io,
                                                ClientSettings settings = {});

  // Sends the request and gives the answer once its status and headers have
  // arrived. An answer of any status is a success.
  boost::asio::awaitable<Result<ClientResponse, HttpClientError>> send(ClientRequest request) const;

  const ClientSettings& settings() const;

  struct Core;

 private:
  explicit HttpClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace tollmark::http
