/*
 * Writes one log line saying whether a "host:port" accepts a TCP connection. `probe_address`
 * derives the address from a URL, and `spawn_tcp_probe` starts `tcp_probe` detached on a strand of
 * its own. `tcp_probe` races `connect` against a deadline timer, and both sides share one Attempt.
 * Whichever side finishes first sets `decided` and writes the line, and the other sees the flag
 * and stays silent. The timer handler and the coroutine both run on the Attempt's strand executor,
 * so the flag needs no lock.
 */
#include "server/chat/probe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "platform/http/http_url.h"
#include "platform/io_error.h"
#include "platform/log/log.h"
#include "server/chat/log_text.h"

namespace tollmark {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The I/O error's text as the log writes it: an operating-system error with
// its number, a lookup failure with the resolver's own message.
std::string error_text(const boost::system::error_code& error) {
  // System-category errors carry an OS error number, which IoError formats with that number.
  // Others, such as resolver errors, use asio's own message.
  if (error.category() == boost::system::system_category()) {
    return IoError::from_os(error.value()).display();
  }
  return error.message();
}

// Held through a shared_ptr whose copy the timer handler keeps, so the resolver and socket outlive
// whichever side finishes last.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& executor)
      : resolver(executor), socket(executor), timer(executor) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool decided = false;  // a line has been logged; whoever comes second stays silent
};

// Gives the failure's text, or nothing when a connection is open.
asio::awaitable<std::optional<std::string>> connect(Attempt& attempt, const std::string& address) {
  // rfind splits "[::1]:8080" at its last colon into "[::1]" and "8080". The brackets are then
  // stripped, leaving "::1".
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    co_return IoError::simple("InvalidInput", "invalid socket address").display();
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code error;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code not_literal;
  asio::ip::address literal = asio::ip::make_address(host, not_literal);
  if (!not_literal && !port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      port.size() <= 5 && std::stoul(port) <= 65535) {
    endpoints.emplace_back(literal, static_cast<unsigned short>(std::stoul(port)));
  } else {
    auto found = co_await attempt.resolver.async_resolve(
        host, port, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return error_text(error);
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return std::string("could not resolve to any address");
  }
  // Endpoints are tried in order. Closing first lets async_connect reopen the socket with the
  // protocol of each endpoint.
  for (const tcp::endpoint& endpoint : endpoints) {
    // The deadline handler has already logged and closed the socket, so no further endpoints are
    // tried.
    if (attempt.decided) co_return std::nullopt;  // abandoned after the deadline
    boost::system::error_code ignored;
    attempt.socket.close(ignored);
    co_await attempt.socket.async_connect(endpoint,
                                          asio::redirect_error(asio::use_awaitable, error));
    if (!error) co_return std::nullopt;
  }
  // Only the last endpoint's error is reported.
  co_return error_text(error);
}

}  // namespace

std::optional<std::string> probe_address(const std::string& url) {
  std::optional<http::UrlHost> found = http::url_host(url);
  if (!found) return std::nullopt;
  // Example: a URL with host "example.com" and no port gives "example.com:443".
  return found->host + ":" + (found->port.empty() ? "443" : found->port);
}

void spawn_tcp_probe(const asio::any_io_executor& executor, std::string_view address) {
  // The view is copied, because the detached task may run after the caller's text is gone. The
  // default time limit applies.
  asio::co_spawn(asio::make_strand(executor), tcp_probe(std::string(address)), asio::detached);
}

asio::awaitable<void> tcp_probe(std::string address, std::chrono::milliseconds limit) {
  auto attempt = std::make_shared<Attempt>(co_await asio::this_coro::executor);
  attempt->timer.expires_after(limit);
  // The deadline ends the attempt from outside: a name lookup cannot be
  // interrupted, so its late result is ignored instead.
  attempt->timer.async_wait([attempt, address](const boost::system::error_code& error) {
    // An error here means the timer was cancelled once the connect side decided.
    if (error || attempt->decided) return;
    attempt->decided = true;
    log::error(kServerTarget, "TCP probe {} \u2192 timed out (5s)", address);
    // Cancelling and closing make the pending lookup or connect complete, so `connect` returns and
    // its result is dropped.
    attempt->resolver.cancel();
    boost::system::error_code ignored;
    attempt->socket.close(ignored);
  });
  std::optional<std::string> failure = co_await connect(*attempt, address);
  // The deadline handler has already written the timed-out line.
  if (attempt->decided) co_return;
  attempt->decided = true;
  // The timer handler then runs with an error, logs nothing and releases its copy of the Attempt.
  attempt->timer.cancel();
  if (failure) {
    log::error(kServerTarget, "TCP probe {} \u2192 unreachable: {}", address, *failure);
  } else {
    log::info(kServerTarget, "TCP probe {} \u2192 reachable", address);
  }
  boost::system::error_code ignored;
  // This closes the connection opened on success; on failure the socket is already unusable.
  attempt->socket.close(ignored);
}

}  // namespace tollmark
