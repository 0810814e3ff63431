/*
 * Runs one client connection against a freshly bound HttpServer on loopback, all on one io_context
 * driven from this thread. exchange() sets small limits and starts the server with a handler that
 * records each request's method and picks an answer by body size and path. It then spawns talk(),
 * which connects, sends the input on its own coroutine and reads until the server closes or the
 * read fails. The loop steps the context until talk sets done or the bound passes. The server is
 * then destroyed, and the context must run out of work within a second bound, else fail aborts.
 */
#include "server_exchange.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/http/server/http_server.h"

namespace tollmark::fuzz {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Errors come back as a tuple instead of an exception, so a reset or refused socket is an ordinary
// value in these detached coroutines.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Far below the server's own time-outs (30 s and more): a connection whose
// peer has gone must end because the server notices, not because a clock ran.
constexpr std::chrono::seconds kBound{10};

// Gives "x", "xx", "xxx" (six bytes in all), then End on the fourth call and on every call after
// it.
class Pieces final : public http::BodySource {
 public:
  asio::awaitable<http::Chunk> next() override {
    if (sent_ == 3) co_return http::Chunk{http::Chunk::Kind::End, {}};
    ++sent_;
    co_return http::Chunk{http::Chunk::Kind::Data, std::string(sent_, 'x')};
  }

 private:
  std::size_t sent_ = 0;
};

// Shares the socket: the reading side may close it while a write is pending.
asio::awaitable<void> send_all(std::shared_ptr<tcp::socket> socket, std::string_view input) {
  // The write's error is ignored, and the send side is shut down either way, so the server always
  // sees the end of the request bytes.
  co_await asio::async_write(*socket, asio::buffer(input.data(), input.size()), kNoThrow);
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> talk(tcp::endpoint to, std::string_view input, std::string& answer,
                           bool& done) {
  // Shared with send_all so the socket outlives this coroutine while a write is still pending.
  auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  auto [ec] = co_await socket->async_connect(to, kNoThrow);
  if (ec) fail("cannot connect to the server", ec.message());
  asio::co_spawn(socket->get_executor(), send_all(socket, input), asio::detached);
  char buffer[16384];
  for (;;) {
    // n is appended before the error test; on end of stream n is 0, so the loop ends on EOF or any
    // read error with nothing lost.
    auto [read_ec, n] = co_await socket->async_read_some(asio::buffer(buffer), kNoThrow);
    answer.append(buffer, n);
    if (read_ec) break;
  }
  // done is set before close; closing also ends a pending write in send_all, whose error is
  // ignored.
  done = true;
  boost::system::error_code ignored;
  socket->close(ignored);
}

}  // namespace

// %.*s prints the view without needing a terminating null; abort is what the fuzzer records as a
// finding.
void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "server: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

Exchange exchange(std::string_view input) {
  Exchange result;
  asio::io_context context;
  http::HttpServerOptions options;
  options.body_limit = 1024;
  options.header_limit = 4096;
  // Port 0 lets the system choose a free port, read back through local_endpoint.
  auto bound = http::HttpServer::bind(context, {asio::ip::address_v4::loopback(), 0}, options);
  if (!bound) fail("cannot listen on loopback", bound.error().display());
  std::unique_ptr<http::HttpServer> server = std::move(*bound);
  std::vector<std::string>& methods = result.methods;
  server->start(
      [&methods](http::Request& request) -> asio::awaitable<std::optional<http::Response>> {
        // Recorded before any branch, so rejected and dropped requests are listed too.
        methods.push_back(request.method);
        http::Response response;
        // Checked first: an oversized body gets 413 even on "/drop" or "/stream".
        if (request.body_too_large) {
          response.status = 413;
        } else if (request.path == "/drop") {
          co_return std::nullopt;
        } else if (request.path == "/stream") {
          response.stream = std::make_unique<Pieces>();
        } else {
          // E.g. "POST /x 5" for a five-byte body posted to "/x".
          response.body =
              request.method + " " + request.target + " " + std::to_string(request.body.size());
        }
        co_return response;
      });

  bool done = false;
  asio::co_spawn(context, talk(server->local_endpoint(), input, result.answer, done),
                 asio::detached);
  auto deadline = std::chrono::steady_clock::now() + kBound;
  // run_one_until runs one handler at a time, so done is checked after each; the loop still ends
  // at the deadline if work remains.
  while (!done && std::chrono::steady_clock::now() < deadline) {
    context.run_one_until(deadline);
  }
  if (!done) fail("the connection was still open after", "10 s");
  // stopped() is true only once the context has run out of work, so any server task left after the
  // reset makes this fail.
  server.reset();
  context.run_until(std::chrono::steady_clock::now() + kBound);
  if (!context.stopped()) fail("a task was still running 10 s after the client left");
  return result;
}

}  // namespace tollmark::fuzz
