// A rate-limited HTTP/1.1 load client: POSTs one body to a server on a
// loopback address on a fixed schedule, spread over keep-alive connections,
// and prints the latency percentiles. Each request's latency runs from the
// moment the schedule says it is due, not from when it was sent, so a slow
// answer that holds back the next request on its connection counts against
// the server instead of hiding (no coordinated omission).
//
//   paced_load PORT PATH BODY_FILE RATE CONNECTIONS SECONDS [HEADER: VALUE]...
//
// Prints "requests=N errors=E rate=R p50_us=X p90_us=Y p99_us=Z". Bounded:
// RATE x SECONDS requests at most, each connection stops at the first error,
// and the whole run ends SECONDS + 10 s after its start in any case.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Plan {
  tcp::endpoint endpoint;
  std::string request;  // the whole request, written as it is for every send
  Clock::time_point start;
  Clock::duration interval;  // between two requests of the whole run
  uint64_t total = 0;
  unsigned connections = 0;
};

struct Tally {
  std::vector<double> latencies_us;
  uint64_t errors = 0;
};

asio::awaitable<void> connection(const Plan& plan, unsigned index, Tally& tally) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [connect_error] =
      co_await socket.async_connect(plan.endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) {
    ++tally.errors;
    co_return;
  }
  socket.set_option(tcp::no_delay(true));
  asio::steady_timer timer(executor);
  boost::beast::flat_buffer buffer;
  // Request k of the run belongs to connection k mod connections.
  for (uint64_t k = index; k < plan.total; k += plan.connections) {
    const Clock::time_point due = plan.start + plan.interval * static_cast<int64_t>(k);
    timer.expires_at(due);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));

    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(plan.request),
                                                             asio::as_tuple(asio::use_awaitable));
    if (write_error) {
      ++tally.errors;
      co_return;
    }
    http::response<http::string_body> response;
    auto [read_error, read] =
        co_await http::async_read(socket, buffer, response, asio::as_tuple(asio::use_awaitable));
    if (read_error || response.result_int() != 200) {
      ++tally.errors;
      co_return;
    }
    const auto elapsed = Clock::now() - due;
    tally.latencies_us.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    if (!response.keep_alive()) {
      ++tally.errors;
      co_return;
    }
  }
}

double percentile(std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  size_t index = static_cast<size_t>(fraction * static_cast<double>(sorted.size()));
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(
        stderr,
        "usage: paced_load PORT PATH BODY_FILE RATE CONNECTIONS SECONDS [HEADER: VALUE]...\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  std::ifstream body_file(argv[3], std::ios::binary);
  std::stringstream body_stream;
  body_stream << body_file.rdbuf();
  const std::string body = body_stream.str();
  const double rate = std::atof(argv[4]);
  const unsigned connections = static_cast<unsigned>(std::atoi(argv[5]));
  const double seconds = std::atof(argv[6]);
  if (port <= 0 || port > 65535 || !body_file || rate <= 0 || rate > 1e6 || connections == 0 ||
      connections > 1024 || seconds <= 0 || seconds > 600) {
    std::fprintf(stderr, "paced_load: bad arguments\n");
    return 2;
  }

  Plan plan;
  plan.endpoint =
      tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  plan.request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n";
  for (int i = 7; i < argc; ++i) plan.request += std::string(argv[i]) + "\r\n";
  plan.request += "\r\n" + body;
  plan.interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  plan.total = static_cast<uint64_t>(rate * seconds);
  plan.connections = connections;
  // Connections get a moment to open before the first request is due.
  plan.start = Clock::now() + std::chrono::milliseconds(200);

  asio::io_context io(1);
  std::vector<Tally> tallies(connections);
  for (unsigned i = 0; i < connections; ++i) {
    asio::co_spawn(io, connection(plan, i, tallies[i]), asio::detached);
  }
  // A server that stops answering must not keep the run going.
  asio::steady_timer deadline(io);
  deadline.expires_at(plan.start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds + 10)));
  deadline.async_wait([&io](boost::system::error_code) { io.stop(); });
  io.run_for(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds + 11)));
  const auto finished = Clock::now();

  std::vector<double> all;
  uint64_t errors = 0;
  for (Tally& tally : tallies) {
    all.insert(all.end(), tally.latencies_us.begin(), tally.latencies_us.end());
    errors += tally.errors;
  }
  std::sort(all.begin(), all.end());
  const double elapsed = std::chrono::duration<double>(finished - plan.start).count();
  std::printf("requests=%zu errors=%llu rate=%.1f p50_us=%.1f p90_us=%.1f p99_us=%.1f\n",
              all.size(), static_cast<unsigned long long>(errors),
              elapsed > 0 ? static_cast<double>(all.size()) / elapsed : 0.0, percentile(all, 0.50),
              percentile(all, 0.90), percentile(all, 0.99));
  return errors == 0 && all.size() == plan.total ? 0 : 1;
}
