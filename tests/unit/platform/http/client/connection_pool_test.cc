// The look at a kept connection before a request goes out on it, which both
// transports take: on a real loopback connection, what the server did while
// it was idle tells whether it may carry the request, and whether the server
// sent bytes that no request asked for (which costs its origin its kept
// connections) or only let the connection go.

#include "platform/http/client/connection_pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "raw_server.h"

namespace tollmark::http::detail {
namespace {

using namespace std::chrono_literals;

// A connected pair of loopback TCP sockets: the client's and the server's.
struct Loopback {
  Loopback() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), size), 0);
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~Loopback() {
    ::close(client);
    if (server >= 0) ::close(server);
  }
  int client = -1;
  int server = -1;
};

TEST(IdleConnection, TellsQuietFromClosedFromUnasked) {
  struct Case {
    const char* what;
    std::function<void(int& server)> meanwhile;  // what the server does while it is idle
    IdleState state;
  };
  const Case cases[] = {
      {"nothing", [](int&) {}, IdleState::Quiet},
      {"its end of stream", [](int& fd) { ::shutdown(fd, SHUT_WR); }, IdleState::Closed},
      {"a reset",
       [](int& fd) {
         test::reset(fd);
         fd = -1;
       },
       IdleState::Closed},
      // A server may answer 408 before it closes an idle connection.
      {"a 408 before its close",
       [](int& fd) { test::write_text(fd, "HTTP/1.1 408 Request Timeout\r\n\r\n"); },
       IdleState::Closed},
      {"a 408 of HTTP/1.0", [](int& fd) { test::write_text(fd, "HTTP/1.0 408 Timeout\r\n"); },
       IdleState::Closed},
      {"a stray answer",
       [](int& fd) { test::write_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); },
       IdleState::Unasked},
      {"one byte", [](int& fd) { test::write_text(fd, "x"); }, IdleState::Unasked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loopback connection;
    ASSERT_GE(connection.server, 0);
    c.meanwhile(connection.server);
    std::this_thread::sleep_for(20ms);  // what the server did reaches the client's socket
    EXPECT_EQ(idle_state(connection.client), c.state);
    // Only a look: what arrived is still there for a second one.
    EXPECT_EQ(idle_state(connection.client), c.state);
  }
}

// However fast a worker's answers come, at most one acknowledgement goes out
// at once per interval.
TEST(IdleConnection, AcknowledgementsAreRationedPerInterval) {
  AcknowledgeRation ration;
  const auto begun = std::chrono::steady_clock::now();
  int taken = 0;
  while (std::chrono::steady_clock::now() - begun < 20 * kAcknowledgeInterval) {
    if (ration.take()) ++taken;
  }
  const auto spent = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(taken, 1);
  EXPECT_LE(taken, spent / kAcknowledgeInterval + 1);
}

}  // namespace
}  // namespace tollmark::http::detail
