// Per-operation cancellation: a caller that stops waiting (its coroutine's
// cancellation slot emits, or an awaitable operator cancels the losing side)
// gets an error at once, and the upstream sees its connection closed.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "client_test_fixture.h"

namespace tollmark::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool has_cause(const HttpClientError& e, std::string_view text) {
  for (const auto& cause : e.causes()) {
    if (cause.find(text) != std::string::npos) return true;
  }
  return false;
}

// One piece of body, then silence with the connection open.
ScriptedResponse stalled_after(std::string piece) {
  ScriptedResponse r;
  r.chunks = {{std::move(piece), 0ms}};
  r.end = ResponseEnd::Stall;
  return r;
}

// What a cancelled coroutine saw: the error of the wait that was cancelled.
struct Outcome {
  std::string before;  // what arrived before the cancelled wait
  std::optional<HttpClientError> error;
};

class HttpClientCancelTest : public HttpClientTest {
 protected:
  // Runs `task` on a strand of its own with `signal` on its cancellation slot.
  std::future<Outcome> spawn(asio::awaitable<Outcome> task) {
    return asio::co_spawn(strand, std::move(task),
                          asio::bind_cancellation_slot(signal->slot(), asio::use_future));
  }

  // Emits from the coroutine's own strand, where its slot lives.
  void cancel() {
    asio::post(strand, [this] { signal->emit(asio::cancellation_type::terminal); });
  }

  // A wait that goes on is a failure, not a test that hangs: the coroutine
  // ends when the service closes its connections, after this fixture's own
  // members are gone, so its slot's signal is left to it.
  Outcome finished(std::future<Outcome>& result) {
    if (result.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the cancelled wait goes on";
      (void)signal.release();
      return Outcome{"still waiting", std::nullopt};
    }
    return result.get();
  }

  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(loop.io);
  std::unique_ptr<asio::cancellation_signal> signal = std::make_unique<asio::cancellation_signal>();
};

TEST_F(HttpClientCancelTest, CancelledSendEndsAtOnceAndClosesTheConnection) {
  ScriptedResponse silent = text_response(200, "late");
  silent.delay = 60s;  // no status line while the test runs
  service.on("/silent", silent);
  auto client = make_client();

  auto task = [](HttpClient http, std::string url) -> asio::awaitable<Outcome> {
    auto sent = co_await http.send(ClientRequest{"POST", url, {}, "{}"});
    Outcome out;
    if (sent) out.before = "an answer";
    if (!sent) out.error = sent.error();
    co_return out;
  };
  auto result = spawn(task(client, service.url("/silent")));
  ASSERT_TRUE(StandInService::wait_until([&] { return service.request_count() == 1; }));
  cancel();

  Outcome out = finished(result);
  ASSERT_TRUE(out.error.has_value()) << out.before;
  EXPECT_EQ(out.error->kind(), HttpClientError::Kind::Request) << out.error->debug();
  EXPECT_FALSE(out.error->is_timeout()) << out.error->debug();
  EXPECT_TRUE(has_cause(*out.error, "request cancelled")) << out.error->debug();
  EXPECT_TRUE(StandInService::wait_until([&] { return service.aborted_responses() == 1; }));
}

TEST_F(HttpClientCancelTest, CancelledNextChunkEndsAtOnceAndClosesTheConnection) {
  service.on("/stalled", stalled_after("first"));
  auto client = make_client();

  std::promise<void> first_read;
  auto task = [](HttpClient http, std::string url,
                 std::promise<void>& first_read_done) -> asio::awaitable<Outcome> {
    Outcome out;
    auto sent = co_await http.send(ClientRequest{"POST", url, {}, "{}"});
    if (!sent) {
      out.error = sent.error();
      first_read_done.set_value();
      co_return out;
    }
    // One piece, then the wait that is cancelled: the signal is emitted on
    // this strand, so it comes only once the coroutine waits again.
    while (out.before.size() < 5) {
      auto chunk = co_await sent->next_chunk();
      if (!chunk || !*chunk) break;
      out.before += **chunk;
    }
    first_read_done.set_value();
    auto chunk = co_await sent->next_chunk();
    if (!chunk) out.error = chunk.error();
    co_return out;
  };
  auto result = spawn(task(client, service.url("/stalled"), first_read));
  ASSERT_EQ(first_read.get_future().wait_for(10s), std::future_status::ready);
  cancel();

  Outcome out = finished(result);
  EXPECT_EQ(out.before, "first");
  ASSERT_TRUE(out.error.has_value());
  EXPECT_TRUE(out.error->is_body()) << out.error->debug();
  EXPECT_FALSE(out.error->is_timeout()) << out.error->debug();
  EXPECT_TRUE(has_cause(*out.error, "request cancelled")) << out.error->debug();
  EXPECT_TRUE(StandInService::wait_until([&] { return service.aborted_responses() == 1; }));
}

// The losing side of `||` is cancelled the same way; the response stays
// usable and gives the cancellation's error from then on.
TEST_F(HttpClientCancelTest, ReadAllLosingARaceEndsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  service.on("/stalled", stalled_after("part"));
  auto client = make_client();

  auto task = [](HttpClient http, std::string url) -> asio::awaitable<Outcome> {
    Outcome out;
    auto sent = co_await http.send(ClientRequest{"POST", url, {}, "{}"});
    if (!sent) {
      out.error = sent.error();
      co_return out;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto reading = sent->read_all();
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(reading) || std::move(waiting));
    if (raced.index() == 0) {
      out.before = "read_all ended by itself";
      co_return out;
    }
    auto later = co_await sent->next_chunk();
    if (!later) out.error = later.error();
    co_return out;
  };
  auto result = asio::co_spawn(strand, task(client, service.url("/stalled")), asio::use_future);

  Outcome out = finished(result);
  EXPECT_EQ(out.before, "");
  ASSERT_TRUE(out.error.has_value()) << "the response read on after its cancellation";
  EXPECT_TRUE(out.error->is_body()) << out.error->debug();
  EXPECT_TRUE(has_cause(*out.error, "request cancelled")) << out.error->debug();
  EXPECT_TRUE(StandInService::wait_until([&] { return service.aborted_responses() == 1; }));
}

// A coroutine that does not throw on its cancellation (throw_if_cancelled
// off) and reads on after it gets the error, and the transfer ends, even with
// body at hand.
TEST_F(HttpClientCancelTest, ReadAfterTheCancellationFailsAndEndsTheTransfer) {
  service.on("/stalled", stalled_after("first"));
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "read_all" : "next_chunk");
    signal = std::make_unique<asio::cancellation_signal>();
    const std::size_t aborted = service.aborted_responses();
    auto client = make_client();
    std::promise<void> waiting;
    auto task = [](HttpClient http, std::string url, bool read_whole,
                   std::promise<void>& wait_begun) -> asio::awaitable<Outcome> {
      co_await asio::this_coro::throw_if_cancelled(false);
      Outcome out;
      auto sent = co_await http.send(ClientRequest{"POST", url, {}, "{}"});
      if (!sent) {
        out.error = sent.error();
        wait_begun.set_value();
        co_return out;
      }
      // The cancellation ends this wait; "first" arrives meanwhile.
      asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
      auto timing = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      wait_begun.set_value();
      co_await std::move(timing);
      if (read_whole) {
        auto body = co_await sent->read_all();
        if (body) out.before = *body;
        if (!body) out.error = body.error();
      } else {
        auto chunk = co_await sent->next_chunk();
        if (chunk && *chunk) out.before = **chunk;
        if (!chunk) out.error = chunk.error();
      }
      co_return out;
    };
    auto result = spawn(task(client, service.url("/stalled"), whole, waiting));
    ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(StandInService::wait_until([&] { return service.body_bytes_sent() >= 5; }));
    cancel();

    Outcome out = finished(result);
    EXPECT_EQ(out.before, "");
    ASSERT_TRUE(out.error.has_value());
    EXPECT_TRUE(out.error->is_body()) << out.error->debug();
    EXPECT_TRUE(has_cause(*out.error, "request cancelled")) << out.error->debug();
    EXPECT_TRUE(
        StandInService::wait_until([&] { return service.aborted_responses() == aborted + 1; }));
  }
}

// A request whose caller was cancelled before it began opens nothing; one
// cancelled while its connection is being opened ends at once.
TEST_F(HttpClientCancelTest, ACancelledRequestOpensNoConnection) {
  SilentListener silent;  // a connection to it is never established
  struct Case {
    const char* what;
    std::string url;
    bool cancel_first;
  };
  const Case cases[] = {
      {"cancelled before the send", service.url("/x"), true},
      {"cancelled while connecting", "http://127.0.0.1:" + std::to_string(silent.port()) + "/v1",
       false},
  };
  service.on("/x", text_response(200, "ok"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    signal = std::make_unique<asio::cancellation_signal>();
    auto client = make_client();
    std::promise<void> ready;
    auto task = [](HttpClient http, std::string url, bool cancel_first,
                   std::promise<void>& started) -> asio::awaitable<Outcome> {
      co_await asio::this_coro::throw_if_cancelled(false);
      if (cancel_first) {
        // The cancellation ends this wait; the send comes after it.
        asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
        auto timing = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        started.set_value();
        co_await std::move(timing);
      } else {
        started.set_value();
      }
      Outcome out;
      auto sent = co_await http.send(ClientRequest{"POST", url, {}, "{}"});
      if (sent) out.before = "an answer";
      if (!sent) out.error = sent.error();
      co_return out;
    };
    auto result = spawn(task(client, c.url, c.cancel_first, ready));
    ASSERT_EQ(ready.get_future().wait_for(10s), std::future_status::ready);
    if (!c.cancel_first) std::this_thread::sleep_for(100ms);  // the connect is under way
    cancel();

    Outcome out = finished(result);
    ASSERT_TRUE(out.error.has_value()) << out.before;
    EXPECT_FALSE(out.error->is_timeout()) << out.error->debug();
    EXPECT_TRUE(has_cause(*out.error, "request cancelled")) << out.error->debug();
  }
  EXPECT_EQ(service.connections_accepted(), 0u);
}

// The response is dropped while a read of its body waits: the read ends with
// an error, and nothing of the response is touched afterwards.
TEST_F(HttpClientCancelTest, DroppingTheResponseWhileAReadWaitsEndsTheRead) {
  service.on("/stalled", stalled_after("first"));
  auto client = make_client();
  auto held = std::make_shared<std::optional<ClientResponse>>();
  std::promise<void> reading;
  auto task = [](HttpClient http, std::string url,
                 std::shared_ptr<std::optional<ClientResponse>> holder,
                 std::promise<void>& read_begun) -> asio::awaitable<Outcome> {
    Outcome out;
    auto sent = co_await http.send(ClientRequest{"POST", url, {}, "{}"});
    if (!sent) {
      out.error = sent.error();
      read_begun.set_value();
      co_return out;
    }
    holder->emplace(std::move(sent).value());
    while (out.before.size() < 5) {
      auto chunk = co_await (**holder).next_chunk();
      if (!chunk || !*chunk) break;
      out.before += **chunk;
    }
    read_begun.set_value();
    // Dropped while this waits: only the result is read afterwards.
    auto chunk = co_await (**holder).next_chunk();
    if (!chunk) out.error = chunk.error();
    if (chunk && *chunk) out.before += **chunk;
    co_return out;
  };
  auto result = spawn(task(client, service.url("/stalled"), held, reading));
  ASSERT_EQ(reading.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);  // the read waits
  asio::post(strand, [held] { held->reset(); });

  Outcome out = finished(result);
  EXPECT_EQ(out.before, "first");
  ASSERT_TRUE(out.error.has_value());
  EXPECT_TRUE(out.error->is_body()) << out.error->debug();
  EXPECT_TRUE(StandInService::wait_until([&] { return service.aborted_responses() == 1; }));
}

}  // namespace
}  // namespace tollmark::http
