// A client built for several worker contexts: each worker's requests go out on
// that worker's own multi handle and pool, and a caller off the workers is
// served by the first.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "client_test_fixture.h"

namespace tollmark::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class HttpClientWorkersTest : public ::testing::Test {
 protected:
  HttpClient make_client() {
    auto created = HttpClient::create(std::vector<asio::io_context*>{&first.io, &second.io});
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

TEST(HttpClientCreate, NeedsAContextToRunOn) {
  auto created = HttpClient::create(std::vector<asio::io_context*>{});
  ASSERT_FALSE(created.ok());
  EXPECT_NE(created.error().find("no event loop"), std::string::npos) << created.error();
}

}  // namespace
}  // namespace tollmark::http
