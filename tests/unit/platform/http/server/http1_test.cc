// HTTP/1.1 side of the server, driven by a raw socket client on loopback.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/http/server/http_server.h"
#include "platform/log/log_setup.h"
#include "platform/thread_number.h"
#include "test_support.h"

namespace tollmark::http::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Builds a minimal GET with a Host field. Each header line in `extra` must end in CRLF of its own,
// because the final CRLF added here closes the header block. For example, get("/a") gives "GET /a
// HTTP/1.1\r\nHost: test\r\n\r\n".
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

TEST(Http1, KeepAliveServesSeveralRequestsOnOneConnection) {
  Recorder recorder;
  TestServer server(recorder.handler());
  RawClient client(server.port());
  // All three requests go over one socket, one after another. Each answer must be complete and
  // must carry no connection field, so the server never announced a close.
  for (std::string target : {"/health", "/v1/models?x=1", "/stats"}) {
    client.send(get(target));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->complete);
    EXPECT_EQ(response->header("connection"), nullptr);
    ASSERT_NE(response->header("date"), nullptr);
    // The recorder's answer body starts with the method and the target. Only that prefix is
    // compared; for "/v1/models?x=1" that is the first 18 bytes, "GET /v1/models?x=1".
    EXPECT_EQ(response->body.substr(0, 4 + target.size()), "GET " + target);
  }
  EXPECT_EQ(recorder.count(), 3u);
}

TEST(Http1, PipelinedRequestsAreAnsweredInOrder) {
  Recorder recorder;
  TestServer server(recorder.handler());
  RawClient client(server.port());
  std::string body = "0123456789";
  // All three requests go out in one send. Content-Length 10 alone tells the server where the POST
  // body ends, so that the bytes of "GET /c" are parsed as the next request and not as body.
  client.send(get("/a") + "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n" + body +
              get("/c"));
  // The answer bodies read as method, target, path and body length, and they must come back in the
  // order the requests were sent.
  for (std::string expected : {"GET /a /a 0", "POST /b /b 10", "GET /c /c 0"}) {
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, expected);
  }
}

// A body of known length is read straight into place: it arrives whole, byte
// for byte, however its pieces come, and the bytes after it stay for the next
// request. A handler that waits first (the socket is watched while it does)
// leaves its read to the next request.
TEST(Http1, BodiesOfKnownLengthArriveWholeAndWhatFollowsStaysForTheNextRequest) {
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> cuts;  // where a send ends, counted from the body's start
  };
  // With the cuts {8999, 9000}, the body goes out without its last byte, then that byte alone,
  // then the following /next request. A cut of 0 sends the head by itself.
  const std::vector<Case> cases = {
      {"all in one send", 200000, {}},
      {"the head alone, then the body in pieces", 30000, {0, 1, 10000, 25000}},
      {"part of the body with the head", 30000, {100}},
      {"the body's last byte alone", 9000, {8999, 9000}},
  };
  // Each case runs twice. In the second run a /wait request, whose handler sleeps 20 ms, comes
  // first on the same connection.
  for (bool after_a_wait : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (after_a_wait ? ", after a handler that waited" : ""));
      Recorder recorder;
      auto record = recorder.handler();
      // Delegates to the recorder, after a timer wait when the path is /wait. The recorder still
      // sees every request, including /wait.
      TestServer server([&](Request& r) -> asio::awaitable<std::optional<Response>> {
        if (r.path == "/wait") {
          asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_return co_await record(r);
      });
      RawClient client(server.port());
      if (after_a_wait) {
        client.send(get("/wait"));
        ASSERT_TRUE(client.read_response());
      }
      // Fills the body with a pattern that shifts along its length, so a lost, repeated or
      // misplaced byte changes the content. Index 0 gives 'a', 1 gives 'h', and 4 gives 'c'.
      std::string body(c.size, '\0');
      for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
      }
      std::string head =
          "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n";
      std::string bytes = head + body + get("/next");
      std::size_t sent = 0;
      // Each send ends at head.size() + cut. With the cuts {0, 1, 10000, 25000}, the pieces are
      // the head, then body byte 0, then bytes 1 to 9999, then 10000 to 24999. The final send
      // carries the rest of the body and /next. The 20 ms sleep makes the pieces reach the server
      // apart.
      for (std::size_t cut : c.cuts) {
        client.send(std::string_view(bytes).substr(sent, head.size() + cut - sent));
        sent = head.size() + cut;
        std::this_thread::sleep_for(20ms);
      }
      client.send(std::string_view(bytes).substr(sent));
      for (std::string expected :
           {"POST /b /b " + std::to_string(c.size), std::string("GET /next /next 0")}) {
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, expected);
      }
      // When the /wait request was sent first, it is recorded too, so the POST is then the second
      // request recorded.
      ASSERT_EQ(recorder.count(), after_a_wait ? 3u : 2u);
      // The body is compared with == inside EXPECT_TRUE, so a failure reports no body contents,
      // which can run to 200000 bytes.
      EXPECT_TRUE(recorder.requests[after_a_wait ? 1 : 0].body == body);
    }
  }
}

TEST(Http1, RequestTargetPathAndHeadersReachTheHandler) {
  struct Case {
    std::string target, path;
  };
  // The cases cover an origin-form target with a query, whose query is dropped from the path, and
  // an absolute-form target, reduced to its path. An authority with no path becomes "/", and the
  // asterisk form stays "*".
  for (const Case& c : std::vector<Case>{{"/v1/chat/completions", "/v1/chat/completions"},
                                         {"/stats?verbose=1&x", "/stats"},
                                         {"/health/", "/health/"},
                                         {"http://example.com/a/b?q", "/a/b"},
                                         {"http://example.com", "/"},
                                         {"*", "*"}}) {
    Recorder recorder;
    TestServer server(recorder.handler());
    RawClient client(server.port());
    // "*" is only sent as the target of OPTIONS.
    std::string method = c.target == "*" ? "OPTIONS" : "DELETE";
    // Sends the same field twice, in different case, with another field between the two. This
    // checks both the order and the lower-casing of names.
    client.send(method + " " + c.target +
                " HTTP/1.1\r\nHost: t\r\nX-Multi: first\r\nContent-Type: text/plain\r\n"
                "x-multi: second\r\nAUTHORIZATION: Bearer k\r\n\r\n");
    ASSERT_TRUE(client.read_response()) << c.target;
    Request r = recorder.last();
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, c.path);
    // Five fields, in the order sent: host, x-multi, content-type, x-multi, authorization. All
    // names arrive in lower case.
    ASSERT_EQ(r.headers.size(), 5u);
    EXPECT_EQ(r.headers[1].name, "x-multi");
    EXPECT_EQ(r.headers[2].name, "content-type");
    EXPECT_EQ(r.headers[4].name, "authorization");
    ASSERT_NE(r.header("x-multi"), nullptr);
    // header() returns the first of the repeated fields; the second is still in the list, at index
    // 3.
    EXPECT_EQ(*r.header("x-multi"), "first");
    EXPECT_EQ(r.headers[3].value, "second");
    EXPECT_EQ(*r.header("authorization"), "Bearer k");
    EXPECT_EQ(r.header("X-Multi"), nullptr);  // lookups are by lower-case name
  }
}

TEST(Http1, BodyAtTheLimitIsBufferedAndOverItIsReportedTooLarge) {
  // 2097152 is 2 MiB. The test expects a body of exactly this size to be taken and one byte more
  // to be refused.
  constexpr std::size_t kLimit = 2097152;
  struct Case {
    std::string name;
    std::size_t size;
    bool chunked;
    bool expect_continue;
    bool too_large;
  };
  for (const Case& c : std::vector<Case>{{"at limit", kLimit, false, false, false},
                                         {"at limit, 100-continue", kLimit, false, true, false},
                                         {"at limit, chunked", kLimit, true, false, false},
                                         {"one over", kLimit + 1, false, false, true},
                                         {"one over, 100-continue", kLimit + 1, false, true, true},
                                         {"one over, chunked", kLimit + 1, true, false, true}}) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    TestServer server(recorder.handler());
    RawClient client(server.port());
    std::string body(c.size, 'x');
    std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\n";
    if (c.expect_continue) request += "Expect: 100-continue\r\n";
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      // Two chunks, so that the limit is crossed inside the second one.
      std::size_t first = c.size / 2;
      // 32 bytes is enough for the hex digits of any size_t plus CRLF and the terminating null.
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", first);
      request += line + body.substr(0, first) + "\r\n";
      std::snprintf(line, sizeof line, "%zx\r\n", c.size - first);
      request += line + body.substr(first) + "\r\n0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    }
    // The server may answer before it has read everything; send from a thread.
    std::thread sender([&] {
      // A send can fail once the server has answered 413 and closed. Such a failure is ignored,
      // because the answer is what the test checks.
      try {
        client.send(request);
      } catch (...) {
      }
    });
    auto response = client.read_response();
    // The join comes before any check, so the thread never outlives `client` or `request`.
    sender.join();
    ASSERT_TRUE(response);
    Request seen = recorder.last();
    // The handler is still called for an oversized body. It is flagged body_too_large and receives
    // no body bytes.
    EXPECT_EQ(seen.body_too_large, c.too_large);
    if (c.too_large) {
      EXPECT_EQ(response->status, 413);
      EXPECT_TRUE(seen.body.empty());
      ASSERT_NE(response->header("connection"), nullptr);
      EXPECT_EQ(*response->header("connection"), "close");
      EXPECT_TRUE(client.wait_closed());
    } else {
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(seen.body, body);
      client.send(get("/after"));  // the connection is still good
      auto next = client.read_response();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "GET /after /after 0");
    }
  }
}

TEST(Http1, ResponseHeadersKeepTheirOrderAndRepeatsAndUnsafeOnesAreDropped) {
  // The handler's answer mixes repeated fields, a Content-Length of its own that is wrong, a value
  // with an embedded CRLF, and a name containing a space.
  TestServer server(fixed_answer(201, "abc",
                                 {{"x-a", "1"},
                                  {"Set-Cookie", "s=1"},
                                  {"x-a", "2"},
                                  {"Content-Length", "99"},
                                  {"x-split", "v\r\nx-injected: yes"},
                                  {"bad name", "v"},
                                  {"Set-Cookie", "s=2"}}));
  RawClient client(server.port());
  client.send(get("/"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "abc");
  // date is left out of the comparison because its value changes from run to run.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& h : response->headers) {
    if (h.name != "date") seen.emplace_back(h.name, h.value);
  }
  // Repeats and order, including case, are kept. The two fields that are not valid are gone. The
  // handler's Content-Length is replaced by "content-length: 3", taken from the real body and
  // placed last.
  std::vector<std::pair<std::string, std::string>> expected{{"x-a", "1"},
                                                            {"Set-Cookie", "s=1"},
                                                            {"x-a", "2"},
                                                            {"Set-Cookie", "s=2"},
                                                            {"content-length", "3"}};
  EXPECT_EQ(seen, expected);
}

TEST(Http1, StreamedResponseIsChunkedAndTheConnectionStaysUsable) {
  auto log = std::make_shared<SourceLog>();
  TestServer server([log](Request& r) -> asio::awaitable<std::optional<Response>> {
    Response out;
    if (r.path == "/stream") {
      out.headers = {{"content-type", "text/event-stream"}};
      // The empty middle piece must not end the stream. In chunked coding a zero-size chunk is the
      // last chunk, so "data: two" would otherwise be lost.
      out.stream = list_source({"data: one\n\n", "", "data: two\n\n"}, false, log);
    } else {
      out.body = "plain";
    }
    co_return out;
  });
  RawClient client(server.port());
  client.send(get("/stream"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->chunked);
  EXPECT_TRUE(response->complete);
  EXPECT_EQ(response->body, "data: one\n\ndata: two\n\n");
  // A streamed body has no length known in advance, so it is framed by chunks only.
  EXPECT_EQ(response->header("content-length"), nullptr);
  // The source must be destroyed once its end is sent, before the connection takes the next
  // request.
  EXPECT_TRUE(wait_until([&] { return log->destroyed.load(); }));
  client.send(get("/plain"));
  auto next = client.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "plain");
}

TEST(Http1, SourceErrorClosesTheConnectionWithoutTheLastChunk) {
  auto log = std::make_shared<SourceLog>();
  TestServer server([log](Request&) -> asio::awaitable<std::optional<Response>> {
    Response out;
    // With the second argument true, the test expects the response to stop after "partial": there
    // is no zero-size last chunk, and the connection is closed.
    out.stream = list_source({"partial"}, true, log);
    co_return out;
  });
  RawClient client(server.port());
  client.send(get("/"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->chunked);
  EXPECT_FALSE(response->complete);
  EXPECT_EQ(response->body, "partial");
  EXPECT_TRUE(client.wait_closed());
  EXPECT_TRUE(log->destroyed);
}

TEST(Http1, SlowClientHoldsBackTheSource) {
  // 2000 chunks of 64 KiB come to 131072000 bytes, far more than the socket buffers can hold.
  constexpr int kChunks = 2000;
  constexpr std::size_t kChunkSize = 65536;
  auto log = std::make_shared<SourceLog>();
  TestServer server([log](Request&) -> asio::awaitable<std::optional<Response>> {
    Response out;
    out.stream = counting_source(log, kChunks, kChunkSize);
    co_return out;
  });
  RawClient client(server.port(), 16384);
  client.send(get("/"));
  // Let the server fill every buffer between it and the client, then look at
  // how far ahead it pulled: only what the socket buffers hold (a few MB).
  int settled = -1;
  // Samples the pull count, waits 100 ms and samples it again. The count is settled once the two
  // samples agree and are nonzero, meaning the server has stopped pulling because writes are
  // blocked.
  ASSERT_TRUE(wait_until([&] {
    int now = log->pulls;
    std::this_thread::sleep_for(100ms);
    bool stable = now == log->pulls && now > 0;
    settled = now;
    return stable;
  }));
  // 200 pulls of 64 KiB would be 13107200 bytes ahead of the client.
  EXPECT_LT(settled, 200) << "the source was pulled far ahead of the client";
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->complete);
  EXPECT_EQ(response->body.size(), kChunks * kChunkSize);
  // The test expects one pull beyond the 2000 chunks: the pull after which the stream ends.
  EXPECT_EQ(log->pulls, kChunks + 1);
}

// A client that stops reading holds a streamed body only until the source's
// deadline: then the source gives its end, and the connection is dropped
// without the last chunk, well before the write time-out.
TEST(Http1, AClientThatStopsReadingHoldsTheBodyOnlyUntilTheSourcesDeadline) {
  auto asked = std::make_shared<std::atomic<bool>>(false);
  TestServer server([asked](Request&) -> asio::awaitable<std::optional<Response>> {
    Response out;
    // The deadline counts from the moment the handler runs. `asked` is the flag the test waits on
    // to see that the deadline was reached.
    out.stream = source_with_deadline(std::chrono::steady_clock::now() + 300ms, asked);
    co_return out;
  });
  RawClient client(server.port(), 16384);
  client.send(get("/"));
  EXPECT_TRUE(wait_until([&] { return asked->load(); }, 5s))
      << "the body outlived its source's deadline";
  // After the deadline the connection must close, with no last chunk.
  EXPECT_TRUE(client.wait_closed());
}

TEST(Http1, ClientGoingAwayMidResponseDestroysTheSource) {
  auto log = std::make_shared<SourceLog>();
  TestServer server([log](Request&) -> asio::awaitable<std::optional<Response>> {
    Response out;
    // The source is built to keep producing 1024-byte pieces, pausing 1 ms between them, for as
    // long as it is pulled.
    out.stream = counting_source(log, -1, 1024, false, 1ms);
    co_return out;
  });
  {
    RawClient client(server.port());
    client.send(get("/"));
    // At least some bytes must arrive before the client is destroyed at the end of this block, so
    // the close happens in the middle of the body.
    EXPECT_FALSE(client.read_some(100).empty());
  }
  EXPECT_TRUE(wait_until([&] { return log->destroyed.load(); }));
}

TEST(Http1, ClientGoingAwayCancelsAStalledHandlerOrSource) {
  // Four runs in all: a stall in the handler or in the source, each ended by an orderly close or
  // by a reset.
  for (Stall where : {Stall::Handler, Stall::Source}) {
    for (bool reset : {false, true}) {
      SCOPED_TRACE(std::string(where == Stall::Handler ? "handler" : "source") +
                   (reset ? ", reset" : ", closed"));
      auto log = std::make_shared<StallLog>();
      TestServer server(stalled(log, where));
      RawClient client(server.port());
      client.send(get("/"));
      // Closing only after the stall has begun makes the close land while the handler or source is
      // waiting.
      ASSERT_TRUE(wait_until([&] { return log->waiting.load(); }));
      if (reset) {
        linger off{1, 0};  // close() then sends a reset instead of a FIN
        ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &off, sizeof off), 0);
      }
      client.close();
      // `ended` must become true once the peer is gone; a stalled wait would otherwise never
      // finish.
      EXPECT_TRUE(wait_until([&] { return log->ended.load(); }));
    }
  }
}

TEST(Http1, RequestPipelinedWhileAHandlerWaitsIsKept) {
  std::atomic<bool> waiting{false};
  std::atomic<bool> release{false};
  TestServer server([&](Request& r) -> asio::awaitable<std::optional<Response>> {
    if (r.path == "/slow") {
      waiting = true;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // The handler waits in 5 ms steps, for at most 2000 steps (10 s). It stops as soon as
      // `release` is set.
      for (int i = 0; i < 2000 && !release; ++i) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return Response{200, {}, r.path, nullptr};
  });
  RawClient client(server.port());
  client.send(get("/slow"));
  ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
  // Both requests arrive while /slow is still in its handler. They must be kept and answered after
  // /slow, in order.
  client.send(get("/second") + get("/third"));
  release = true;
  for (std::string expected : {"/slow", "/second", "/third"}) {
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, expected);
  }
}

// A handler that waits leaves the watch's read waiting on the socket, and
// that read, not a new one, takes the client's next request: each request is
// still answered, and a connection left idle still closes at its time-out.
TEST(Http1, AfterAHandlerThatWaitedTheNextRequestIsReadAndIdlenessStillCloses) {
  HttpServerOptions options;
  // The idle time-out of 300 ms is far longer than the handler's 20 ms wait, so only the time
  // after the third answer can trip it.
  options.idle_timeout = 300ms;
  std::atomic<int> handled{0};
  TestServer server(
      [&](Request& r) -> asio::awaitable<std::optional<Response>> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
        ++handled;
        co_return Response{200, {}, r.path, nullptr};
      },
      options);
  RawClient client(server.port());
  for (std::string target : {"/first", "/second", "/third"}) {
    client.send(get(target));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, target);
  }
  // No fourth request is sent, so the idle time-out must close the connection. A read left waiting
  // from an earlier request must not keep it open.
  EXPECT_TRUE(client.wait_closed(5s));
  // Exactly three handler runs: no request was lost, and none was handled twice.
  EXPECT_EQ(handled.load(), 3);
}

TEST(Http1, NoAnswerOrAFailingHandlerDropsTheConnection) {
  for (bool throws : {false, true}) {
    TestServer server([throws](Request&) -> asio::awaitable<std::optional<Response>> {
      // One run returns no response and the other throws. Both are expected to end with nothing
      // sent to the client.
      if (throws) throw std::runtime_error("handler broke");
      co_return std::nullopt;
    });
    RawClient client(server.port());
    client.send(get("/"));
    // An empty read means the connection was closed without a single byte of answer.
    EXPECT_EQ(client.read_some(), "");
    // The server itself goes on.
    RawClient again(server.port());
    again.send(get("/"));
    EXPECT_EQ(again.read_some(), "");
  }
}

TEST(Http1, MalformedRequestsGetAnAnswerAndAClosedConnection) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // 70000 bytes makes both a header field and a request line too large. The test expects 431 for
  // both, where other malformed requests get 400.
  std::string huge(70000, 'a');
  for (const Case& c : std::vector<Case>{
           {"bad request line", "GARBAGE\r\n\r\n", 400},
           {"bad version", "GET / HTTP/x.y\r\n\r\n", 400},
           {"field without colon", "GET / HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
           {"bad content length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
           {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
           {"length and chunked together",
            "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            400},
           {"two different lengths",
            "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
           // Codings that do not end in chunked leave the body's end unknown; a
           // request hidden in it must not be answered.
           {"coding after chunked",
            "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + get("/stats"),
            400},
           {"coding named like chunked",
            "POST /health HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n" + get("/stats"), 400},
           {"chunked in an earlier field only",
            "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"
            "\r\n" +
                get("/stats"),
            400},
           {"coding without a body",
            "GET /health HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n" + get("/stats"), 400},
           {"oversized header", "GET / HTTP/1.1\r\nX-Big: " + huge + "\r\n\r\n", 431},
           {"oversized request line", "GET /" + huge + " HTTP/1.1\r\n\r\n", 431},
       }) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    TestServer server(recorder.handler());
    RawClient client(server.port());
    client.send(c.bytes);
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_TRUE(client.wait_closed());
    // The handler must not run. That covers the /stats request hidden in the body of the cases
    // whose transfer coding does not end in chunked.
    EXPECT_EQ(recorder.count(), 0u);
  }
}

// A line of the chunked framing that never ends cannot be waited for: the
// server must give up once it is longer than a header may be, while the
// client is still sending, instead of keeping every byte of it.
TEST(Http1, ChunkLinesAndTrailersThatNeverEndAreRefused) {
  // Caps the sender at 1 MiB, so that the thread ends even if the server never answers.
  constexpr std::size_t kSendAtMost = 1 << 20;
  const std::string head = "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string start;  // after the head
    std::string unit;   // repeated without end
  };
  for (const Case& c : std::vector<Case>{
           {"chunk extension", "5;e=", "a"},
           {"chunk size", "", "0"},
           {"extension after a first chunk", "5\r\nhello\r\n3;x=", "y"},
           {"trailer field", "0\r\nx-trailer: ", "v"},
           {"trailer section", "0\r\n", "x-t: v\r\n"},
       }) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    TestServer server(recorder.handler());
    RawClient client(server.port());
    std::atomic<bool> answered{false};
    std::thread sender([&] {
      std::string piece;
      while (piece.size() < 16384) piece += c.unit;
      try {
        client.send(head + c.start);
        // Sending stops once the main thread has seen an answer or the cap is reached.
        for (std::size_t sent = 0; sent < kSendAtMost && !answered; sent += piece.size())
          client.send(piece);
      } catch (...) {
      }
    });
    auto response = client.read_response();
    // Set before the join, so that the sender leaves its loop and the join returns.
    answered = true;
    sender.join();
    ASSERT_TRUE(response) << "no answer while the line went on";
    EXPECT_EQ(response->status, 400);
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(recorder.count(), 0u);
  }
}

// The bound is on one unfinished line, not on the body: long lines that do
// end, and a body far longer than a header, are read as before.
TEST(Http1, LongChunkLinesThatEndAreRead) {
  HttpServerOptions options;
  // With a limit of 4096, the 3000-byte extension and trailer lines fit. The 10000-byte chunk is
  // longer than the limit, but it is body, not a line.
  options.header_limit = 4096;
  Recorder recorder;
  TestServer server(recorder.handler(), options);
  RawClient client(server.port());
  std::string request = "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  request += "5;e=" + std::string(3000, 'a') + "\r\nhello\r\n";
  // "2710" is 10000 in hex. Together with the first chunk's 5 bytes, the body length is 10005.
  request += "2710\r\n" + std::string(10000, 'b') + "\r\n";
  request += "0\r\nx-t: " + std::string(3000, 'v') + "\r\n\r\n";
  client.send(request);
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "POST /up /up 10005");
}

TEST(Http1, StalledHeadersBodiesAndIdleConnectionsAreClosed) {
  HttpServerOptions options;
  options.header_timeout = 200ms;
  options.body_timeout = 200ms;
  options.idle_timeout = 300ms;
  struct Case {
    std::string name;
    std::string bytes;
    bool answered_first;
  };
  // Each stall must end in a closed connection within 5 s. The handler runs only in the case where
  // a full request was sent.
  for (const Case& c : std::vector<Case>{
           {"nothing sent", "", false},
           {"header never completes", "GET / HTTP/1.1\r\nHost:", false},
           {"body never completes", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", false},
           {"idle after a request", get("/"), true},
       }) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    TestServer server(recorder.handler(), options);
    RawClient client(server.port());
    if (!c.bytes.empty()) client.send(c.bytes);
    if (c.answered_first) {
      ASSERT_TRUE(client.read_response());
    }
    EXPECT_TRUE(client.wait_closed(5s));
    EXPECT_EQ(recorder.count(), c.answered_first ? 1u : 0u);
  }
}

// A body that comes in too slowly, whether it trickles (each byte within the
// body time-out) or stalls, is answered 408 and its connection closed; one
// that keeps up with the minimum rate is taken whole.
TEST(Http1, BodiesThatFallBehindGet408AndThoseThatKeepUpAreTaken) {
  for (const PacedBody& c : paced_bodies()) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    TestServer server(recorder.handler(), paced_body_options());
    RawClient client(server.port());
    // The full body is piece * pieces bytes. Only a body that is taken is announced with its true
    // length.
    std::size_t whole = c.piece * static_cast<std::size_t>(c.pieces);
    // A body given up says more is to come than is ever sent.
    std::size_t length = c.taken ? whole : 100000;
    client.send("POST /up HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(length) +
                "\r\n\r\n");
    // After each piece the client polls for an answer for up to kPace, and stops sending as soon
    // as the server has replied.
    for (int i = 0; i < c.pieces; ++i) {
      client.send(std::string(c.piece, 'p'));
      pollfd answered{client.fd(), POLLIN, 0};
      if (::poll(&answered, 1, static_cast<int>(kPace.count())) > 0) break;
    }
    auto response = client.read_response();
    ASSERT_TRUE(response) << "no answer";
    // A body that keeps pace is answered 200 with its full length. One that falls behind gets 408
    // and a close, and never reaches the handler.
    if (c.taken) {
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "POST /up /up " + std::to_string(whole));
    } else {
      EXPECT_EQ(response->status, 408);
      EXPECT_TRUE(client.wait_closed(5s));
      EXPECT_EQ(recorder.count(), 0u);
    }
  }
}

TEST(Http1, Http10ClientsGetAClosedConnectionAndAnUnframedStream) {
  TestServer server([](Request& r) -> asio::awaitable<std::optional<Response>> {
    Response out;
    if (r.path == "/stream") {
      // For an HTTP/1.0 client, the stream's pieces must come unchunked, with the end of the body
      // marked by the close.
      out.stream = list_source({"a", "b"});
    } else {
      out.body = "plain";
    }
    co_return out;
  });
  for (std::string path : {"/plain", "/stream"}) {
    RawClient client(server.port());
    client.send("GET " + path + " HTTP/1.0\r\n\r\n");
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, path == "/plain" ? "plain" : "ab");
    EXPECT_FALSE(response->chunked);
    EXPECT_TRUE(client.wait_closed());
  }
}

TEST(Http1, HeadRequestGetsTheHeadersWithoutTheBody) {
  TestServer server(fixed_answer(200, "twelve bytes"));
  RawClient client(server.port());
  // The HEAD request and a GET are sent together. If the HEAD answer carried body bytes, they
  // would break the parse of the GET's answer that follows.
  client.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n" + get("/"));
  auto head = client.read_response(true);
  ASSERT_TRUE(head);
  ASSERT_NE(head->header("content-length"), nullptr);
  // The HEAD answer still gives the length the GET would have.
  EXPECT_EQ(*head->header("content-length"), "12");
  auto full = client.read_response();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body, "twelve bytes");
}

TEST(HttpServer, ConnectionsAreSpreadInTurnOverTheWorkersAndStayOnTheirs) {
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> seen;  // (path, worker thread)
  TestServer server([&](Request& request) -> asio::awaitable<std::optional<Response>> {
    std::lock_guard lock(mutex);
    seen.emplace_back(request.path, thread_number());
    co_return Response{200, {}, "ok", nullptr};
  });
  // The test's layout depends on exactly two worker contexts.
  ASSERT_EQ(server.loop().contexts().size(), 2u);

  std::vector<std::unique_ptr<RawClient>> clients;
  // Client i sends its two requests in turn, so the entries 2i and 2i+1 of `seen` belong to
  // connection i.
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    for (int round = 0; round < 2; ++round) {
      clients.back()->send(get("/" + std::to_string(i)));
      ASSERT_TRUE(clients.back()->read_response());
    }
  }
  ASSERT_EQ(seen.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Both requests of one connection ran on the same worker...
    EXPECT_EQ(seen[2 * i].second, seen[2 * i + 1].second) << "connection " << i;
  }
  // ...and consecutive connections went to different workers, in turn.
  EXPECT_NE(seen[0].second, seen[2].second);
  EXPECT_EQ(seen[0].second, seen[4].second);
  EXPECT_EQ(seen[2].second, seen[6].second);
}

TEST(HttpServer, BindingAnAddressInUseFailsWithAddrInUse) {
  TestServer first(fixed_answer(200, ""));
  // A separate loop with one thread tries to bind the port the first server is still listening on.
  auto loop = EventLoop::create(1);
  ASSERT_TRUE(loop.ok());
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), first.port());
  auto second = HttpServer::bind((*loop)->context(), endpoint);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), EADDRINUSE);
  // The error carries both the errno value and a kind named after it.
  EXPECT_EQ(second.error().kind(), "AddrInUse");
}

TEST(HttpServer, RestartBindsWhileConnectionsOfTheOldListenerSitInTimeWait) {
  unsigned short port = 0;
  {
    TestServer old(fixed_answer(200, "ok"));
    port = old.port();
    RawClient client(port);
    // The server closes an HTTP/1.0 connection first, so its end of the
    // connection (on the listening port) stays behind in TIME-WAIT.
    client.send("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(client.read_response());
    ASSERT_TRUE(client.wait_closed());
  }
  auto loop = EventLoop::create(1);
  ASSERT_TRUE(loop.ok());
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  // The new bind on the same port is expected to succeed while the old connection's end is still
  // in TIME-WAIT.
  auto restarted = HttpServer::bind((*loop)->context(), endpoint);
  ASSERT_TRUE(restarted.ok()) << restarted.error().display();
  (*restarted)->start(fixed_answer(200, "again"));
  RawClient client(port);
  client.send(get("/"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "again");
}

TEST(HttpServer, AcceptingGoesOnAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime needs descriptors of its own for its checks and
  // reports false errors while none are left.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  // The test reads the error log from captured stdout, which only works if this test installs the
  // logging itself.
  if (!capture_log("error")) {
    GTEST_SKIP() << "logging is installed in this process already; run under CTest";
  }
  TestServer server(fixed_answer(200, "ok"));
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  // Once the client's own socket exists, allow no further descriptor: the
  // server's accept of this connection fails with EMFILE.
  RawClient client(server.port(), 0, [&] {
    // dup returns the lowest free descriptor, so every descriptor below it is in use. With a soft
    // limit equal to that number, no new descriptor can be made. For example, a probe of 7 gives a
    // limit of 7 while 0 to 6 are all open, so the server's accept fails with EMFILE.
    int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  });
  // Gives the server time to attempt the accept and fail before the limit is lifted again.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  // This connection was pending when the accept failed. Getting an answer on it shows the server
  // took it up again after the limit was restored.
  client.send(get("/"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "ok");
  RawClient another(server.port());
  another.send(get("/"));
  ASSERT_TRUE(another.read_response());
  // Flushes the logs so that the error line is in stdout before the capture ends.
  log::flush_logs();
  std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find(" ERROR "), std::string::npos) << logged;
  EXPECT_NE(logged.find("accept error: Too many open files (os error 24)"), std::string::npos)
      << logged;
}

}  // namespace
}  // namespace tollmark::http::test
