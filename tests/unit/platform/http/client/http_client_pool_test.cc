// Pooled connections against servers that misbehave between requests: what
// arrives on an idle connection is nobody's answer, and a request the server
// may have acted on is never sent twice. On both transports.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_test_fixture.h"
#include "log_capture.h"
#include "raw_server.h"

namespace tollmark::http {
namespace {

using test::answer_once;
using test::RawServer;
using test::read_request;
using test::reset;
using test::write_text;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every answer that a request should get names its request: "answer-1", ...
std::string numbered_answer(int request) {
  std::string body = "answer-" + std::to_string(request);
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The first connection answers its first request, then sends `unasked` while
// idle (and closes when `close_after` is set); every request that follows on
// any connection gets its own answer. Bytes that no request asked for also
// cost the server its kept connections: the two requests after them get a
// connection each. A 408 before the close is how a correct server ends an
// idle connection, and costs it nothing.
TEST_F(HttpClientTest, WhatArrivesOnAnIdleConnectionIsNeverTheNextAnswer) {
  struct Case {
    const char* what;
    std::string first;    // the first request's answer
    std::string unasked;  // written once the first answer has been read
    bool close_after;
    int connections;  // that the server sees for the three requests
  };
  const Case cases[] = {
      {"a stray second answer", numbered_answer(1),
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray", false, 3},
      {"a 408 before the server's close", numbered_answer(1),
       "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true, 2},
      {"a late body after a 204", "HTTP/1.1 204 No Content\r\n\r\n", "late body", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> requests{0};
    std::atomic<bool> unasked_sent{false};
    RawServer server([&](int connection, int fd) {
      std::string pending;
      for (int on_this = 0; !read_request(fd, pending).empty(); ++on_this) {
        const int request = ++requests;
        if (connection == 0 && on_this == 0) {
          write_text(fd, c.first);
          std::this_thread::sleep_for(50ms);  // the client has read the answer and pooled it
          write_text(fd, c.unasked);
          unasked_sent = true;
          if (c.close_after) break;
          continue;
        }
        write_text(fd, numbered_answer(request));
      }
      ::close(fd);
    });
    auto client = make_client();
    auto first = send(client, post(server.url(), "{}"));
    ASSERT_TRUE(first.ok()) << first.error().debug();
    ASSERT_TRUE(read_all(*first).ok());
    ASSERT_TRUE(StandInService::wait_until([&] { return unasked_sent.load(); }));
    std::this_thread::sleep_for(50ms);  // the bytes reach the client's socket

    for (int i = 2; i <= 3; ++i) {
      auto sent = send(client, post(server.url(), "{}"));
      ASSERT_TRUE(sent.ok()) << sent.error().debug();
      EXPECT_EQ(sent->status(), 200u);
      auto body = read_all(*sent);
      ASSERT_TRUE(body.ok()) << body.error().debug();
      EXPECT_EQ(*body, "answer-" + std::to_string(i));
    }
    EXPECT_EQ(requests.load(), 3);
    EXPECT_EQ(server.connections(), c.connections);
  }
}

// The server takes the second request on the pooled connection, works on it
// for a while and closes without an answer: the request may have been acted
// on, so it fails and is not sent again.
TEST_F(HttpClientTest, ARequestTheServerHeldIsNotSentAgain) {
  std::atomic<int> requests{0};
  RawServer server([&](int connection, int fd) {
    std::string pending;
    while (!read_request(fd, pending).empty()) {
      const int request = ++requests;
      if (connection == 0 && request == 2) {
        std::this_thread::sleep_for(300ms);
        break;
      }
      write_text(fd, numbered_answer(request));
    }
    ::close(fd);
  });
  auto client = make_client();
  auto first = send(client, post(server.url(), "{}"));
  ASSERT_TRUE(first.ok()) << first.error().debug();
  ASSERT_TRUE(read_all(*first).ok());

  auto second = send(client, post(server.url(), "{\"paid\":true}"));
  ASSERT_FALSE(second.ok()) << "answered: " << second->status();
  EXPECT_EQ(second.error().kind(), HttpClientError::Kind::Request) << second.error().debug();
  std::this_thread::sleep_for(100ms);  // a second send would have reached the server by now
  EXPECT_EQ(requests.load(), 2);
}

// After bytes that no request asked for, the server's connections are not
// kept: each request has one of its own until the period has passed; then
// they are kept again.
TEST_F(HttpClientTest, AServerCaughtSendingUnaskedBytesGetsItsConnectionsKeptAgainLater) {
  std::atomic<int> requests{0};
  RawServer server([&](int connection, int fd) {
    std::string pending;
    while (!read_request(fd, pending).empty()) {
      write_text(fd, numbered_answer(++requests));
      if (connection == 0) {
        std::this_thread::sleep_for(50ms);
        write_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray");
      }
    }
    ::close(fd);
  });
  ClientSettings settings;
  settings.distrust_period = 400ms;
  auto client = make_client(settings);
  auto fetch = [&](int request) {
    auto sent = send(client, post(server.url(), "{}"));
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
    auto body = read_all(*sent);
    ASSERT_TRUE(body.ok()) << body.error().debug();
    EXPECT_EQ(*body, "answer-" + std::to_string(request));
  };
  fetch(1);
  std::this_thread::sleep_for(100ms);  // the stray has come
  fetch(2);                            // caught: a new connection, not kept
  fetch(3);                            // a new one again
  EXPECT_EQ(server.connections(), 3);
  std::this_thread::sleep_for(500ms);
  fetch(4);  // trusted again: a new connection, kept
  fetch(5);  // on that one
  EXPECT_EQ(server.connections(), 4);
}

// Once a worker catches a server sending bytes nobody asked for, the idle
// connections that other workers keep to it are closed as well.
TEST_F(HttpClientTest, ACatchOnOneWorkerClosesTheIdleConnectionsOfEveryWorker) {
  std::atomic<int> ended{0};
  std::atomic<int> served{0};
  RawServer server(
      [&](int, int fd) {
        std::string pending;
        for (int on_this = 0; !read_request(fd, pending).empty(); ++on_this) {
          write_text(fd, numbered_answer(++served));
          if (on_this == 0 && served.load() == 2) {
            std::this_thread::sleep_for(50ms);
            write_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray");
          }
        }
        ++ended;
      },
      RawServer::Handling::AllAtOnce);
  TestLoop first{1};
  TestLoop second{1};
  ClientSettings settings;
  settings.curl_only = curl_only();
  auto created =
      HttpClient::create(std::vector<asio::io_context*>{&first.io, &second.io}, settings);
  ASSERT_TRUE(created.ok());
  HttpClient client = std::move(created).value();
  auto fetch = [&](TestLoop& on) {
    auto task = [](HttpClient http, std::string url) -> asio::awaitable<std::string> {
      auto sent = co_await http.send(ClientRequest{"POST", url, {}, "{}"});
      if (!sent) co_return "send: " + sent.error().debug();
      auto body = co_await sent->read_all();
      co_return body ? *body : "body: " + body.error().debug();
    };
    return on.run(task(client, server.url()));
  };
  EXPECT_EQ(fetch(first), "answer-1");   // kept on the first worker
  EXPECT_EQ(fetch(second), "answer-2");  // kept on the second, then the stray comes
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fetch(second), "answer-3");  // caught there: the first worker's goes too
  EXPECT_TRUE(StandInService::wait_until([&] { return ended.load() >= 3; }))
      << ended.load() << " of the three connections ended";
  EXPECT_EQ(server.connections(), 3);
}

// A server whose idle time runs out as a request comes on a kept connection
// answers 408 and closes without having taken it: the request goes once more,
// on a new connection, and is answered there. A 408 on a new connection is
// the answer.
TEST_F(HttpClientTest, A408OnAKeptConnectionIsSentOnceMoreOnANewOne) {
  std::atomic<int> requests{0};
  RawServer server([&](int connection, int fd) {
    std::string pending;
    for (int on_this = 0; !read_request(fd, pending).empty(); ++on_this) {
      ++requests;
      if (connection == 0 && on_this == 1) {
        write_text(fd,
                   "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n"
                   "Content-Length: 0\r\n\r\n");
        break;
      }
      if (connection == 2) {
        write_text(fd, "HTTP/1.1 408 Request Timeout\r\nContent-Length: 4\r\n\r\nlate");
        continue;
      }
      write_text(fd, numbered_answer(requests));
    }
    ::close(fd);
  });
  {
    auto client = make_client();
    auto first = send(client, post(server.url(), "{}"));
    ASSERT_TRUE(first.ok()) << first.error().debug();
    ASSERT_TRUE(read_all(*first).ok());

    auto again = send(client, post(server.url(), "{\"n\":2}"));
    ASSERT_TRUE(again.ok()) << again.error().debug();
    EXPECT_EQ(again->status(), 200u);
    auto body = read_all(*again);
    ASSERT_TRUE(body.ok()) << body.error().debug();
    EXPECT_EQ(*body, "answer-3");  // the second request, taken the second time
    EXPECT_EQ(requests.load(), 3);
    EXPECT_EQ(server.connections(), 2);
  }

  // A client's first request goes out on a new connection, and its 408 is
  // the answer.
  auto fresh = make_client();
  auto timed_out = send(fresh, post(server.url(), "{}"));
  ASSERT_TRUE(timed_out.ok()) << timed_out.error().debug();
  EXPECT_EQ(timed_out->status(), 408u);
  auto late = read_all(*timed_out);
  ASSERT_TRUE(late.ok()) << late.error().debug();
  EXPECT_EQ(*late, "late");
  EXPECT_EQ(requests.load(), 4);
}

}  // namespace
}  // namespace tollmark::http
