// A client built for several worker contexts: each worker's requests go out on
// that worker's own multi handle and pool, and a caller off the workers is
// served by the first.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client_test_fixture.h"

namespace tollmark::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class HttpClientWorkersTest : public ::testing::Test {
 protected:
  HttpClient make_client(ClientSettings settings = {}) {
    auto created =
        HttpClient::create(std::vector<asio::io_context*>{&first.io, &second.io}, settings);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
    return std::move(created).value();
  }

  // Sends from a coroutine on `context` and reads the answer whole: its body,
  // or what went wrong.
  std::string fetch(const HttpClient& client, asio::io_context& context) {
    auto task = [](HttpClient http, std::string url) -> asio::awaitable<std::string> {
      auto sent = co_await http.send(ClientRequest{"POST", url, {}, "{}"});
      if (!sent) co_return "send: " + sent.error().debug();
      auto body = co_await sent->read_all();
      co_return body ? *body : "body: " + body.error().debug();
    };
    auto result = asio::co_spawn(context, task(client, service.url("/x")), asio::use_future);
    if (result.wait_for(10s) != std::future_status::ready) return "no answer";
    return result.get();
  }

  ProxyVariablesCleared cleared;
  // Each run by one thread, as the event loop runs its workers.
  TestLoop first{1};
  TestLoop second{1};
  TestLoop elsewhere{1};  // not one of the client's
  // Stopped before the loops, so that a transfer left waiting ends.
  StandInService service;
};

TEST_F(HttpClientWorkersTest, EachWorkerHasItsOwnPool) {
  service.on("/x", text_response(200, "ok"));
  struct Case {
    const char* what;
    std::vector<asio::io_context*> senders;
    std::size_t connections;
  };
  const Case cases[] = {
      {"the first worker twice", {&first.io, &first.io}, 1},
      {"the second worker twice", {&second.io, &second.io}, 1},
      {"both workers", {&first.io, &second.io, &first.io, &second.io}, 2},
      {"elsewhere, then the first worker", {&elsewhere.io, &first.io}, 1},
      {"elsewhere, then the second worker", {&elsewhere.io, &second.io}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = make_client();
    const std::size_t before = service.connections_accepted();
    for (asio::io_context* sender : c.senders) EXPECT_EQ(fetch(client, *sender), "ok");
    EXPECT_EQ(service.connections_accepted() - before, c.connections);
  }
}

// With the first worker's thread held up, a request from the second still
// runs from start to end: its transfer needs nothing of the first.
TEST_F(HttpClientWorkersTest, RequestIsDrivenOnTheWorkerThatSendsIt) {
  service.on("/x", text_response(200, "ok"));
  auto client = make_client();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> held;
  asio::post(first.io, [released, &held] {
    held.set_value();
    released.wait_for(30s);
  });
  held.get_future().wait();
  EXPECT_EQ(fetch(client, second.io), "ok");
  release.set_value();
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Start-up builds several clients for every worker, and most of them never
// carry a request: a client holds no descriptor until it carries a transfer
// on a worker, and none again once its connections there have been idle for
// the idle time-out, on either transport.
TEST_F(HttpClientWorkersTest, AClientHoldsDescriptorsOnlyForItsTransfers) {
  service.on("/x", text_response(200, "ok"));
  ClientSettings settings;
  settings.curl_only = HttpClientTest::curl_only();
  settings.idle_connection_timeout = 1s;
  // A context makes its own descriptors (its reactor) with its first timer
  // or socket, whoever owns that: they are the loop's, not the client's.
  asio::steady_timer first_timer(first.io), second_timer(second.io);
  const std::size_t before = open_descriptors();
  {
    std::vector<HttpClient> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(make_client(settings));
    EXPECT_EQ(open_descriptors(), before) << "three clients on two workers, unused";

    EXPECT_EQ(fetch(clients[0], first.io), "ok");
    EXPECT_EQ(fetch(clients[0], second.io), "ok");
    EXPECT_GT(open_descriptors(), before) << "the connections kept for the next requests";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (open_descriptors() > before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(open_descriptors(), before) << "idle for longer than the idle time-out";
    // What it let go of is made again by the next transfer.
    EXPECT_EQ(fetch(clients[0], first.io), "ok");
  }
}

TEST(HttpClientCreate, NeedsAContextToRunOn) {
  auto created = HttpClient::create(std::vector<asio::io_context*>{});
  ASSERT_FALSE(created.ok());
  EXPECT_NE(created.error().find("no event loop"), std::string::npos) << created.error();
}

}  // namespace
}  // namespace tollmark::http
