#include "server/chat/probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client_test_fixture.h"
#include "log_capture.h"
#include "test_loop.h"

namespace tollmark {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::StandInService;

TEST(ProbeAddress, IsTheHostTheClientReadsFromTheUrlWithItsPortOr443) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://api.example.com/v1", "api.example.com:443"},
      {"https://api.example.com", "api.example.com:443"},
      {"http://api.example.com/v1/", "api.example.com:443"},
      {"https://h:8443/v1", "h:8443"},
      {"http://127.0.0.1:9/v1", "127.0.0.1:9"},
      {"http://127.0.0.1:/v1", "127.0.0.1:443"},  // an empty port names none
      {"https://h:/v1", "h:443"},
      {"https://[::1]/v1", "[::1]:443"},
      {"https://[::1]:8080/v1", "[::1]:8080"},
      {"http://[::1]:/v1", "[::1]:443"},
      {"http://[2001:db8::7]:9000", "[2001:db8::7]:9000"},
      {"https://user:secret@h/v1", "h:443"},
      {"https://user:secret@h:9000/v1", "h:9000"},
      {"http://host?x=1", "host:443"},  // a query without a path
      {"http://host:8080?x=1", "host:8080"},
      {"http://host#frag", "host:443"},
      // The client reads the host "https" here, and that is the host it tried.
      {"https://https://api.example.com/v1", "https:443"},
      // Texts that the client sends nothing to: there is no host to probe.
      {"api.example.com", std::nullopt},
      {"https://a@b@h/v1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, address] : cases) EXPECT_EQ(probe_address(url), address) << url;
}

// A loopback listener whose queue is full and that never accepts: a further
// connection attempt gets no answer at all, as from a host that drops packets.
class SilentListener {
 public:
  SilentListener() {
    auto [fd, port] = http::bound_loopback_socket();
    fd_ = fd;
    port_ = port;
    ::listen(fd_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    // Fill the queue: a connection that does not complete at once shows it is full.
    for (int i = 0; i < 8; ++i) {
      int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      clients_.push_back(client);
      if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        full_ = true;
        break;
      }
    }
  }
  ~SilentListener() {
    for (int client : clients_) ::close(client);
    ::close(fd_);
  }
  bool full() const { return full_; }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  bool full_ = false;
  std::vector<int> clients_;
};

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LogCapture::instance().installed()); }

  // Waits for the probe's one line about `address`; gives every line about it.
  static std::vector<std::string> lines_about(const std::string& address,
                                              std::chrono::milliseconds timeout = 10s) {
    std::vector<std::string> lines;
    StandInService::wait_until(
        [&] {
          lines = LogCapture::instance().lines_with("TCP probe " + address + " ");
          return !lines.empty();
        },
        timeout);
    return lines;
  }

  // Runs one probe to its end on a strand of the loop, as spawn_tcp_probe would.
  void probe(const std::string& address, std::chrono::milliseconds limit = kProbeTimeLimit) {
    boost::asio::co_spawn(boost::asio::make_strand(loop.io), tcp_probe(address, limit),
                          boost::asio::use_future)
        .get();
  }

  test::TestLoop loop{2};
};

TEST_F(ProbeTest, AListeningPortIsReachableAlsoByName) {
  auto [fd, port] = http::bound_loopback_socket();
  ASSERT_EQ(::listen(fd, 8), 0);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    std::string address = host + ":" + std::to_string(port);
    spawn_tcp_probe(loop.io.get_executor(), address);
    auto lines = lines_about(address);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].ends_with(" INFO tollmark::server: TCP probe " + address + " \u2192 reachable"))
        << lines[0];
  }
  ::close(fd);
}

TEST_F(ProbeTest, AClosedPortIsUnreachableWithTheRefusal) {
  std::string address = "127.0.0.1:" + std::to_string(http::closed_port());
  probe(address);
  auto lines = LogCapture::instance().lines_with("TCP probe " + address + " ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" ERROR tollmark::server: TCP probe " + address +
                                 " \u2192 unreachable: Connection refused (os error 111)"))
      << lines[0];
}

TEST_F(ProbeTest, AnAddressWithoutPortIsUnreachable) {
  const std::string address = "no-port-here";
  probe(address);
  auto lines = LogCapture::instance().lines_with("TCP probe " + address + " ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" \u2192 unreachable: invalid socket address")) << lines[0];
}

TEST_F(ProbeTest, AnAddressThatNeverAnswersTimesOutOnce) {
  SilentListener silent;
  if (!silent.full()) GTEST_SKIP() << "the listener's queue could not be filled";
  std::string address = "127.0.0.1:" + std::to_string(silent.port());
  probe(address, 300ms);
  auto lines = LogCapture::instance().lines_with("TCP probe " + address + " ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" ERROR tollmark::server: TCP probe " + address +
                                 " \u2192 timed out (5s)"))
      << lines[0];
}

TEST_F(ProbeTest, SpawningReturnsAtOnceAndTheDefaultLimitIsFiveSeconds) {
  SilentListener silent;
  if (!silent.full()) GTEST_SKIP() << "the listener's queue could not be filled";
  std::string address = "127.0.0.1:" + std::to_string(silent.port());
  auto started = std::chrono::steady_clock::now();
  spawn_tcp_probe(loop.io.get_executor(), address);
  // Nothing can have been decided yet: the listener never answers.
  EXPECT_TRUE(LogCapture::instance().lines_with("TCP probe " + address + " ").empty());
  auto lines = lines_about(address, 15s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
  EXPECT_TRUE(lines[0].ends_with(" \u2192 timed out (5s)")) << lines[0];
}

}  // namespace
}  // namespace tollmark
