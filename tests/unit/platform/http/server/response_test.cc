// What both protocols share once a request is read: the handler's call and
// the pump of a streamed body, with the same rules on HTTP/1.1 and HTTP/2.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "h2_client.h"
#include "platform/log/log_setup.h"
#include "test_support.h"

namespace tollmark::http::test {
namespace {

namespace asio = boost::asio;

// Waits for an operation that never completes by itself, so that only
// cancellation ends the wait.
asio::awaitable<void> wait_for_cancellation(StallLog& log) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  log.waiting = true;
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits for a chunk that never comes; a cancelled wait ends the body with an
// error, as a relayed answer's does.
class ErrorOnCancelSource final : public BodySource {
 public:
  explicit ErrorOnCancelSource(std::shared_ptr<StallLog> log) : log_(std::move(log)) {}
  ~ErrorOnCancelSource() override { log_->ended = true; }
  asio::awaitable<Chunk> next() override {
    co_await wait_for_cancellation(*log_);
    co_return Chunk{Chunk::Kind::Error, "the wait was cancelled"};
  }

 private:
  std::shared_ptr<StallLog> log_;
};

// How the client goes away while the server waits for the handler or the
// source; each protocol's own ways.
enum class Leave { Close, Reset, Disconnect };

struct ProtocolCase {
  const char* name;
  bool http2;
  Leave leave;  // HTTP/1.1: Close; HTTP/2: Reset (the stream) or Disconnect
};

void PrintTo(const ProtocolCase& c, std::ostream* os) {
  *os << c.name;
}

class BothProtocols : public ::testing::TestWithParam<ProtocolCase> {
 protected:
  // Sends a request for `path` and goes away once `log` says that the server
  // waits; returns once the waiting task has ended.
  void leave_while_waiting(unsigned short port, const std::string& path, StallLog& log) {
    auto ended = [&] { return wait_until([&] { return log.ended.load(); }); };
    if (!GetParam().http2) {
      RawClient client(port);
      client.send("GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n");
      ASSERT_TRUE(wait_until([&] { return log.waiting.load(); }));
      client.close();
      ASSERT_TRUE(ended());
      return;
    }
    H2Client client(port);
    int32_t id = client.submit("GET", path);
    ASSERT_TRUE(client.pump_until([&] { return log.waiting.load(); }));
    if (GetParam().leave == Leave::Reset) {
      client.reset(id);
      client.flush();
    } else {
      client.close_socket();
    }
    ASSERT_TRUE(ended());
  }

  // Sends a request for `path` and waits until the server has given up on it:
  // the connection (HTTP/1.1) or the stream (HTTP/2) ends.
  void fetch_until_dropped(unsigned short port, const std::string& path) {
    if (!GetParam().http2) {
      RawClient client(port);
      client.send("GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n");
      (void)client.read_response();
      EXPECT_TRUE(client.wait_closed());
    } else {
      H2Client client(port);
      int32_t id = client.submit("GET", path);
      ASSERT_TRUE(client.wait_closed(id));
      EXPECT_EQ(client.stream(id).error_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
    }
  }
};

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) {
    ++n;
  }
  return n;
}

// A body or a handler that fails is worth its log line; one cut short because
// its client went away has failed nobody and is not logged as failing.
TEST_P(BothProtocols, OnlyASourceOrHandlerThatFailsIsLoggedAsFailing) {
  if (!capture_log("debug")) {
    GTEST_SKIP() << "logging is installed in this process already; run under CTest";
  }
  auto stalled_source = std::make_shared<StallLog>();
  auto stalled_handler = std::make_shared<StallLog>();
  TestServer server([=](Request& r) -> asio::awaitable<std::optional<Response>> {
    Response out;
    if (r.path == "/stall") {
      out.stream = std::make_unique<ErrorOnCancelSource>(stalled_source);
    } else if (r.path == "/fail") {
      out.stream = list_source({"partial"}, true);
    } else if (r.path == "/stall-handler") {
      struct Ended {
        StallLog& log;
        ~Ended() { log.ended = true; }
      } ended{*stalled_handler};
      co_await wait_for_cancellation(*stalled_handler);
      throw std::runtime_error("the wait was cancelled");
    } else {
      throw std::runtime_error("the handler broke");
    }
    co_return out;
  });
  leave_while_waiting(server.port(), "/stall", *stalled_source);
  leave_while_waiting(server.port(), "/stall-handler", *stalled_handler);
  fetch_until_dropped(server.port(), "/fail");
  fetch_until_dropped(server.port(), "/throw");
  log::flush_logs();
  std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(occurrences(logged, "response body ended with an error"), 1u) << logged;
  EXPECT_EQ(occurrences(logged, "response body ended with an error: source failed"), 1u) << logged;
  EXPECT_EQ(occurrences(logged, "request handler failed"), 1u) << logged;
  EXPECT_EQ(occurrences(logged, "request handler failed: the handler broke"), 1u) << logged;
}

std::string case_name(const ::testing::TestParamInfo<ProtocolCase>& param_info) {
  return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Protocols, BothProtocols,
                         ::testing::Values(ProtocolCase{"Http1", false, Leave::Close},
                                           ProtocolCase{"Http2Reset", true, Leave::Reset},
                                           ProtocolCase{"Http2Disconnect", true,
                                                        Leave::Disconnect}),
                         case_name);

}  // namespace
}  // namespace tollmark::http::test
