// Pooled connections against servers that misbehave between requests: what
// arrives on an idle connection is nobody's answer, and a request the server
// may have acted on is never sent twice. On both roads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "client_test_fixture.h"
#include "raw_server.h"

namespace tollmark::http {
namespace {

using namespace std::chrono_literals;

// Every answer that a request should get names its request: "answer-1", ...
std::string numbered_answer(int request) {
  std::string body = "answer-" + std::to_string(request);
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The first connection answers its first request, then sends `unasked` while
// idle (and closes when `close_after` is set); every request that follows on
// any connection gets its own answer.
TEST_F(HttpClientTest, WhatArrivesOnAnIdleConnectionIsNeverTheNextAnswer) {
  struct Case {
    const char* what;
    std::string first;    // the first request's answer
    std::string unasked;  // written once the first answer has been read
    bool close_after;
  };
  const Case cases[] = {
      {"a stray second answer", numbered_answer(1),
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray", false},
      {"a 408 before the server's close", numbered_answer(1),
       "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"a late body after a 204", "HTTP/1.1 204 No Content\r\n\r\n", "late body", false},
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
    EXPECT_EQ(server.connections(), 2);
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

}  // namespace
}  // namespace tollmark::http
