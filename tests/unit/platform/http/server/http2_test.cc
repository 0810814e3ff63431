// HTTP/2 with prior knowledge: curl for what a real client does, the nghttp2
// test client where frames and windows must be controlled.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "h2_client.h"
#include "heap_count.h"
#include "test_loop.h"
#include "test_support.h"

namespace tollmark::http::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;
  std::string body;
  std::string error;
  std::vector<std::string> header_lines;
};

std::size_t append_to(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) static_cast<std::vector<std::string>*>(out)->push_back(line);
  return size * n;
}

class Curl {
 public:
  Curl() : easy_(curl_easy_init()) {}
  ~Curl() { curl_easy_cleanup(easy_); }
  CURL* get() { return easy_; }

  // Sets up a prior-knowledge request; the result fills in as it runs.
  void prepare(CurlResult& result, unsigned short port, const std::string& path,
               const std::string* post_body = nullptr) {
    error_[0] = '\0';
    result_ = &result;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, append_to);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &result.header_lines);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(easy_, CURLOPT_PIPEWAIT, 1L);
    if (getenv("CURL_VERBOSE")) curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
    if (post_body) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, post_body->data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(post_body->size()));
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
  }
  void finish(CURLcode code) {
    result_->code = code;
    result_->error = error_;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &result_->status);
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &result_->version);
  }
  CurlResult perform(unsigned short port, const std::string& path,
                     const std::string* post_body = nullptr) {
    CurlResult result;
    prepare(result, port, path, post_body);
    finish(curl_easy_perform(easy_));
    return result;
  }
  long connects() {
    long n = 0;
    curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &n);
    return n;
  }

 private:
  CURL* easy_;
  char error_[CURL_ERROR_SIZE];
  CurlResult* result_ = nullptr;
};

// Each request on its own easy handle: this libcurl (7.88) fails when it
// reuses a prior-knowledge connection, whatever the server does.
TEST(Http2, CurlWithPriorKnowledgeGetsAndPosts) {
  Recorder recorder;
  TestServer server(recorder.handler());
  std::string body = R"({"model":"m"})";
  {
    Curl curl;
    auto r = curl.perform(server.port(), "/health");
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(r.body, "GET /health /health 0");
  }
  Curl curl;
  auto r = curl.perform(server.port(), "/v1/chat/completions?a=b", &body);
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(r.body, "POST /v1/chat/completions?a=b /v1/chat/completions 13");
  Request seen = recorder.last();
  EXPECT_EQ(seen.target, "/v1/chat/completions?a=b");
  EXPECT_EQ(seen.body, body);
  ASSERT_NE(seen.header("content-type"), nullptr);
  EXPECT_EQ(*seen.header("content-type"), "application/x-www-form-urlencoded");
  for (const auto& h : seen.headers) EXPECT_NE(h.name.front(), ':');
}

TEST(Http2, ConcurrentStreamsOfOneConnectionAreServedTogether) {
  constexpr int kStreams = 5;
  std::atomic<int> arrived{0};
  // Each handler waits until all requests have arrived: served one after the
  // other they would never finish.
  TestServer server([&arrived](Request&) -> asio::awaitable<std::optional<Response>> {
    ++arrived;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && arrived < kStreams; ++i) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    Response out;
    out.body = std::to_string(arrived.load());
    co_return out;
  });
  H2Client client(server.port());
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i)
    ids.push_back(client.submit("GET", "/slow/" + std::to_string(i)));
  ASSERT_TRUE(client.pump_until([&] {
    return std::all_of(ids.begin(), ids.end(),
                       [&](int32_t id) { return client.stream(id).closed; });
  }));
  for (int32_t id : ids) {
    EXPECT_EQ(client.stream(id).status, 200);
    EXPECT_EQ(client.stream(id).body, std::to_string(kStreams));
  }
}

// Holds every answer until `release` (at most 10 s), counting the requests.
struct HeldAnswers {
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};

  Handler handler() {
    return [this](Request& r) -> asio::awaitable<std::optional<Response>> {
      ++calls;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 2000 && !release; ++i) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      Response out;
      out.body = "answer of " + r.path;
      co_return out;
    };
  }
};

// A client that ignores the limit of 128 concurrent streams, while every
// answer is held until all its streams have arrived: only the streams over
// the limit are refused (REFUSED_STREAM, their requests never handled, so
// that the client may send them again), every request handled is answered,
// and the connection goes on. Refused uploads give the connection's window
// back: after as many of their bytes as that window holds, a later upload
// still goes through.
TEST(Http2, StreamsOverTheConcurrentLimitAreRefusedAloneAndTheOthersAnswered) {
  constexpr std::size_t kLimit = 128;
  struct Case {
    const char* name;
    std::size_t streams;
    std::size_t batch;      // streams sent before the client reads what came back
    std::size_t over_body;  // of each request over the limit and the last (none: a GET)
  };
  for (const Case& c : {Case{"one over the limit in one burst", kLimit + 1, kLimit + 1, 0},
                        Case{"300 in batches of 100", 300, 100, 0},
                        Case{"uploads over the limit, as much as the connection's window",
                             kLimit + 140, kLimit + 140, 60000}}) {
    SCOPED_TRACE(c.name);
    HeldAnswers held;
    TestServer server(held.handler());
    H2Client client(server.port());
    client.ignore_stream_limit();
    // After one exchange the client has acknowledged the server's settings:
    // the limit is in force.
    held.release = true;
    int32_t first = client.submit("GET", "/first");
    ASSERT_TRUE(client.wait_closed(first));
    held.release = false;
    held.calls = 0;

    const char* over_method = c.over_body > 0 ? "POST" : "GET";
    std::vector<int32_t> ids;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < c.streams; ++i) {
      paths.push_back("/");
      paths.back() += std::to_string(i);
      ids.push_back(
          i < kLimit ? client.submit("GET", paths.back())
                     : client.submit(over_method, paths.back(), {}, std::string(c.over_body, 'b')));
      if ((i + 1) % c.batch == 0) client.pump_for(50ms);
    }
    // The first 128 are at work, so every later one is over the limit.
    auto over = std::vector<int32_t>(ids.begin() + kLimit, ids.end());
    EXPECT_TRUE(client.pump_until([&] {
      return held.calls == int{kLimit} && std::all_of(over.begin(), over.end(), [&](int32_t id) {
               return client.stream(id).closed;
             });
    })) << held.calls
        << " requests handled";
    held.release = true;
    EXPECT_TRUE(client.pump_until([&] {
      return std::all_of(ids.begin(), ids.end(),
                         [&](int32_t id) { return client.stream(id).closed; });
    }));
    EXPECT_FALSE(client.goaway_received()) << "GOAWAY " << client.goaway_error();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const H2Result& r = client.stream(ids[i]);
      if (i < kLimit) {
        EXPECT_EQ(r.error_code, 0u) << "stream " << i;
        EXPECT_EQ(r.body, "answer of " + paths[i]);
      } else {
        EXPECT_EQ(r.error_code, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM)) << "stream " << i;
        EXPECT_EQ(r.status, 0) << "stream " << i;
      }
    }
    EXPECT_EQ(held.calls.load(), int{kLimit});
    if (c.over_body > 0) {
      // What the refused uploads sent filled the server's connection window
      // (8 MiB): had it not come back, the next upload could not be sent.
      std::size_t sent = 0;
      for (int32_t id : over) sent += client.sent(id);
      EXPECT_GE(sent, std::size_t{8} << 20);
    }

    int32_t after = client.submit(over_method, "/after", {}, std::string(c.over_body, 'a'));
    ASSERT_TRUE(client.wait_closed(after));
    EXPECT_EQ(client.stream(after).body, "answer of /after");
    EXPECT_FALSE(client.connection_ended());
  }
}

TEST(Http2, BodyAtTheLimitIsBufferedAndOverItIsReportedTooLarge) {
  constexpr std::size_t kLimit = 2097152;
  for (std::size_t size : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(size);
    Recorder recorder;
    TestServer server(recorder.handler());
    H2Client client(server.port());
    int32_t id = client.submit("POST", "/v1/chat/completions", {}, std::string(size, 'x'));
    ASSERT_TRUE(client.wait_closed(id));
    Request seen = recorder.last();
    bool too_large = size > kLimit;
    EXPECT_EQ(client.stream(id).status, too_large ? 413 : 200);
    EXPECT_EQ(seen.body_too_large, too_large);
    EXPECT_EQ(seen.body.size(), too_large ? 0 : size);
    // Either way the connection goes on.
    int32_t next = client.submit("GET", "/after");
    ASSERT_TRUE(client.wait_closed(next));
    EXPECT_EQ(client.stream(next).body, "GET /after /after 0");
  }
}

TEST(Http2, ResponseHeadersKeepOrderAndRepeatsInLowerCase) {
  TestServer server(fixed_answer(202, "abc",
                                 {{"X-A", "1"},
                                  {"set-cookie", "s=1"},
                                  {"x-a", "2"},
                                  {"Connection", "close"},
                                  {"Transfer-Encoding", "chunked"},
                                  {"set-cookie", "s=2"}}));
  H2Client client(server.port());
  int32_t id = client.submit("GET", "/");
  ASSERT_TRUE(client.wait_closed(id));
  const auto& r = client.stream(id);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "abc");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& h : r.headers) {
    if (h.name != "date") seen.emplace_back(h.name, h.value);
  }
  std::vector<std::pair<std::string, std::string>> expected{{"x-a", "1"},
                                                            {"set-cookie", "s=1"},
                                                            {"x-a", "2"},
                                                            {"set-cookie", "s=2"},
                                                            {"content-length", "3"}};
  EXPECT_EQ(seen, expected);
}

TEST(Http2, StreamedResponseArrivesWhole) {
  auto log = std::make_shared<SourceLog>();
  TestServer server([log](Request&) -> asio::awaitable<std::optional<Response>> {
    Response out;
    out.headers = {{"content-type", "text/event-stream"}};
    out.stream =
        list_source({"data: one\n\n", "", std::string(100000, 'z'), "data: end\n\n"}, false, log);
    co_return out;
  });
  Curl curl;
  auto r = curl.perform(server.port(), "/stream");
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.body, "data: one\n\n" + std::string(100000, 'z') + "data: end\n\n");
  EXPECT_TRUE(wait_until([&] { return log->destroyed.load(); }));
}

TEST(Http2, SourceErrorResetsTheStreamWithInternalError) {
  TestServer server([](Request&) -> asio::awaitable<std::optional<Response>> {
    Response out;
    out.stream = list_source({"partial"}, true);
    co_return out;
  });
  Curl curl;
  auto r = curl.perform(server.port(), "/");
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_NE(r.error.find("INTERNAL_ERROR"), std::string::npos) << r.error;

  H2Client client(server.port());
  int32_t id = client.submit("GET", "/");
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_EQ(client.stream(id).status, 200);
  EXPECT_EQ(client.stream(id).body, "partial");
  EXPECT_EQ(client.stream(id).error_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
}

TEST(Http2, NoAnswerResetsOnlyThatStream) {
  TestServer server([](Request& r) -> asio::awaitable<std::optional<Response>> {
    if (r.path == "/drop") co_return std::nullopt;
    if (r.path == "/throw") throw std::runtime_error("handler broke");
    Response out;
    out.body = "fine";
    co_return out;
  });
  H2Client client(server.port());
  for (std::string path : {"/drop", "/throw"}) {
    int32_t id = client.submit("GET", path);
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(client.stream(id).status, 0) << path;
    EXPECT_EQ(client.stream(id).error_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  }
  int32_t ok = client.submit("GET", "/fine");
  ASSERT_TRUE(client.wait_closed(ok));
  EXPECT_EQ(client.stream(ok).body, "fine");
}

TEST(Http2, ClientWithAClosedWindowHoldsBackTheSource) {
  constexpr int kChunks = 100;
  constexpr std::size_t kChunkSize = 16384;
  auto log = std::make_shared<SourceLog>();
  TestServer server([log](Request&) -> asio::awaitable<std::optional<Response>> {
    Response out;
    out.stream = counting_source(log, kChunks, kChunkSize);
    co_return out;
  });
  H2Client client(server.port(), true);
  int32_t id = client.submit("GET", "/");
  // The default windows (64 KiB) let four chunks through; the fifth waits.
  client.pump_for(500ms);
  EXPECT_LE(client.stream(id).body.size(), 65535u);
  EXPECT_LT(log->pulls, 10) << "the source was pulled past the flow-control window";
  EXPECT_FALSE(client.stream(id).closed);
  // Giving credit back lets the rest through.
  ASSERT_TRUE(client.pump_until([&] {
    if (std::size_t n = client.unconsumed(id)) client.consume(id, n);
    return client.stream(id).closed;
  }));
  EXPECT_EQ(client.stream(id).body.size(), kChunks * kChunkSize);
  EXPECT_EQ(client.stream(id).error_code, 0u);
}

// A client that never opens its window again holds the stream only until
// the source's deadline: then the source gives its end and the stream is
// reset.
TEST(Http2, AClosedWindowHoldsTheStreamOnlyUntilTheSourcesDeadline) {
  auto asked = std::make_shared<std::atomic<bool>>(false);
  TestServer server([asked](Request&) -> asio::awaitable<std::optional<Response>> {
    Response out;
    out.stream = source_with_deadline(std::chrono::steady_clock::now() + 300ms, asked);
    co_return out;
  });
  H2Client client(server.port(), true);
  int32_t id = client.submit("GET", "/");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(id).closed; }, 5s))
      << "the stream outlived its source's deadline";
  EXPECT_EQ(client.stream(id).error_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_TRUE(asked->load());
  EXPECT_LE(client.stream(id).body.size(), 65535u);
}

// A client that offers no window (SETTINGS_INITIAL_WINDOW_SIZE 0) and never
// opens it holds a big answer, whole or streamed, only for the write time-out:
// then that stream is reset and what it held is given back, while another
// stream of the connection gets its answer.
TEST(Http2, AnswerHeldBackByTheClientsWindowIsResetAfterTheWriteTimeout) {
  constexpr std::size_t kBig = 8 << 20;
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    auto log = std::make_shared<SourceLog>();
    HttpServerOptions options;
    options.write_timeout = 300ms;
    TestServer server(
        [log, streamed](Request& r) -> asio::awaitable<std::optional<Response>> {
          Response out;
          if (r.path != "/big") {
            out.body = "answer of " + r.path;
          } else if (streamed) {
            out.stream = counting_source(log, 1, kBig);
          } else {
            out.body = std::string(kBig, 'b');
          }
          co_return out;
        },
        options);
    heap_count::reset_peak();
    {
      H2Client client(server.port(), false, 0);
      int32_t stalled = client.submit("GET", "/big");
      ASSERT_TRUE(client.pump_until([&] { return client.stream(stalled).status == 200; }));
      ASSERT_TRUE(wait_until([] { return heap_count::in_use_since_reset() >= int64_t{kBig}; }))
          << "the answer is not held";
      int32_t other = client.submit("GET", "/other");
      client.open_window(other, 65536);
      ASSERT_TRUE(client.pump_until([&] { return client.stream(stalled).closed; }))
          << "the stalled stream was not reset";
      EXPECT_EQ(client.stream(stalled).error_code, static_cast<uint32_t>(NGHTTP2_CANCEL));
      EXPECT_TRUE(client.stream(stalled).body.empty());
      EXPECT_TRUE(wait_until([] { return heap_count::in_use_since_reset() < int64_t{kBig / 8}; }))
          << heap_count::in_use_since_reset() << " bytes still in use";
      if (streamed) {
        EXPECT_TRUE(wait_until([&] { return log->destroyed.load(); }));
      }

      ASSERT_TRUE(client.wait_closed(other));
      EXPECT_EQ(client.stream(other).error_code, 0u);
      EXPECT_EQ(client.stream(other).body, "answer of /other");
      int32_t after = client.submit("GET", "/after");
      client.open_window(after, 65536);
      ASSERT_TRUE(client.wait_closed(after));
      EXPECT_EQ(client.stream(after).body, "answer of /after");
      EXPECT_FALSE(client.connection_ended());
    }
    heap_count::stop();
  }
}

// Only an answer of which nothing goes out is given up: one whose window the
// client opens bit by bit within the write time-out, and one whose source
// takes longer than that between chunks, arrive whole.
TEST(Http2, AnswerThatGoesOutSlowlyOrWaitsForItsSourceIsNotReset) {
  constexpr auto kWriteTimeout = 400ms;
  constexpr int kSteps = 20;
  constexpr int32_t kStep = 1024;
  struct Case {
    const char* name;
    bool slow_window;  // else a slow source, with the client's window open
  };
  for (const Case& c : {Case{"slow window", true}, Case{"slow source", false}}) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<SourceLog>();
    HttpServerOptions options;
    options.write_timeout = kWriteTimeout;
    std::size_t expected = c.slow_window ? std::size_t{kSteps} * kStep : 3 * 1000;
    TestServer server(
        [&c, log, pause = 2 * kWriteTimeout](Request&) -> asio::awaitable<std::optional<Response>> {
          Response out;
          if (c.slow_window) {
            out.body = std::string(std::size_t{kSteps} * kStep, 'w');
          } else {
            out.stream = counting_source(log, 3, 1000, false, pause);
          }
          co_return out;
        },
        options);
    // The slow window: none to begin with, and only what the test opens.
    H2Client client(server.port(), c.slow_window, c.slow_window ? 0 : -1);
    int32_t id = client.submit("GET", "/");
    if (c.slow_window) {
      ASSERT_TRUE(client.pump_until([&] { return client.stream(id).status == 200; }));
      for (int i = 0; i < kSteps && !client.stream(id).closed; ++i) {
        client.open_window(id, kStep);
        client.pump_for(kWriteTimeout / 5);
      }
    }
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(client.stream(id).error_code, 0u);
    EXPECT_EQ(client.stream(id).body.size(), expected);
  }
}

TEST(Http2, ClientResetOrDisconnectDestroysTheSource) {
  for (bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "disconnect" : "reset");
    auto log = std::make_shared<SourceLog>();
    TestServer server([log](Request&) -> asio::awaitable<std::optional<Response>> {
      Response out;
      out.stream = counting_source(log, -1, 512, false, 1ms);
      co_return out;
    });
    H2Client client(server.port());
    int32_t id = client.submit("GET", "/");
    ASSERT_TRUE(client.pump_until([&] { return !client.stream(id).body.empty(); }));
    if (disconnect) {
      client.close_socket();
    } else {
      client.reset(id);
      client.pump_for(50ms);
    }
    EXPECT_TRUE(wait_until([&] { return log->destroyed.load(); }));
  }
}

TEST(Http2, GarbageAfterThePrefaceEndsTheConnectionWithGoaway) {
  Recorder recorder;
  TestServer server(recorder.handler());
  RawClient client(server.port());
  client.send(std::string(kPreface) + "this is not a frame at all....");
  std::string received;
  for (std::string part; !(part = client.read_some()).empty();) received += part;
  // Walk the frames: a GOAWAY with PROTOCOL_ERROR must be among them.
  bool goaway = false;
  uint32_t error = 0;
  for (std::size_t at = 0; at + 9 <= received.size();) {
    auto byte = [&](std::size_t i) -> uint32_t { return static_cast<uint8_t>(received[at + i]); };
    std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (byte(3) == NGHTTP2_GOAWAY && at + 9 + 8 <= received.size()) {
      goaway = true;
      error = (byte(13) << 24) | (byte(14) << 16) | (byte(15) << 8) | byte(16);
    }
    at += 9 + length;
  }
  EXPECT_TRUE(goaway);
  EXPECT_EQ(error, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  EXPECT_EQ(recorder.count(), 0u);
}

TEST(Http2, MalformedOrOversizedRequestsFailAloneAndTheConnectionGoesOn) {
  Recorder recorder;
  TestServer server(recorder.handler());
  H2Client client(server.port());
  int32_t upper = client.submit("GET", "/", {{"X-Upper", "1"}});
  ASSERT_TRUE(client.wait_closed(upper));
  EXPECT_EQ(client.stream(upper).error_code, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));

  // A fresh client sends before it has seen the server's header list limit.
  H2Client eager(server.port());
  Headers big;
  for (int i = 0; i < 8; ++i)
    big.push_back({"x-big-" + std::to_string(i), std::string(10000, 'a')});
  int32_t oversized = eager.submit("GET", "/", big);
  ASSERT_TRUE(eager.wait_closed(oversized));
  EXPECT_EQ(eager.stream(oversized).status, 431);

  int32_t fine = client.submit("GET", "/fine");
  ASSERT_TRUE(client.wait_closed(fine));
  EXPECT_EQ(client.stream(fine).body, "GET /fine /fine 0");
  EXPECT_EQ(recorder.count(), 1u);
}

TEST(Http2, IdleConnectionIsClosedWithGoaway) {
  HttpServerOptions options;
  options.idle_timeout = 200ms;
  TestServer server(fixed_answer(200, "ok"), options);
  H2Client client(server.port());
  int32_t id = client.submit("GET", "/");
  ASSERT_TRUE(client.wait_closed(id));
  ASSERT_TRUE(client.pump_until([&] { return client.connection_ended(); }, 5s));
  EXPECT_TRUE(client.goaway_received());
  EXPECT_EQ(client.goaway_error(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
}

TEST(Http2, TrailersDoNotBecomeRequestHeaders) {
  Recorder recorder;
  TestServer server(recorder.handler());
  H2Client client(server.port());
  int32_t id = client.submit_with_trailers(
      "POST", "/v1/chat/completions", {{"content-type", "application/json"}}, "{}",
      {{"x-tollmark-bypass", "true"}, {"authorization", "Bearer not-from-the-header"}});
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_EQ(client.stream(id).status, 200);
  Request seen = recorder.last();
  EXPECT_EQ(seen.body, "{}");
  ASSERT_NE(seen.header("content-type"), nullptr);
  EXPECT_EQ(seen.header("x-tollmark-bypass"), nullptr);
  EXPECT_EQ(seen.header("authorization"), nullptr);
}

// The server's writes are blocked on a client that reads nothing, an upload
// is open, and the client resets the connection right after sending more of
// that upload: the failed write and the read of that DATA meet in one round.
TEST(Http2, ResetWhileWritesAreBlockedAndAnUploadArrivesLeavesTheServerSound) {
  std::string big(1 << 20, 'b');
  TestServer server([&big](Request& r) -> asio::awaitable<std::optional<Response>> {
    Response out;
    out.body = r.method == "GET" ? big : "posted";
    co_return out;
  });
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    H2Client client(server.port(), false, 1 << 30);
    for (int i = 0; i < 16; ++i) client.submit("GET", "/big/" + std::to_string(i));
    int32_t upload = client.open_upload("POST", "/v1/chat/completions", "{");
    client.flush();
    ASSERT_TRUE(wait_until([&] { return client.unread_bytes() >= 100000; }));
    client.send_more(upload, std::string(32768, 'u'));
    client.flush();
    client.close_socket();  // unread data: the kernel answers with a reset
  }
  H2Client after(server.port());
  int32_t id = after.submit("POST", "/after", {}, "x");
  ASSERT_TRUE(after.wait_closed(id));
  EXPECT_EQ(after.stream(id).body, "posted");
}

// Bodies refused as too large leave nothing counted against the connection:
// with an older upload standing still, a later one gets its window at once
// instead of after the older one's body time-out.
TEST(Http2, OversizedUploadsLeaveNoCountBehind) {
  constexpr std::size_t kLimit = 262144;
  HttpServerOptions options;
  options.body_limit = kLimit;
  options.body_timeout = 120s;
  Recorder recorder;
  TestServer server(recorder.handler(), options);
  H2Client client(server.port());
  for (int i = 0; i < 3; ++i) {
    int32_t big = client.submit("POST", "/big", {}, std::string(kLimit + 1, 'x'));
    ASSERT_TRUE(client.wait_closed(big));
    EXPECT_EQ(client.stream(big).status, 413);
  }
  int32_t still = client.open_upload("POST", "/still", "{");
  int32_t polite = client.submit("POST", "/polite", {}, std::string(100000, 'p'));
  ASSERT_TRUE(client.pump_until([&] { return client.stream(polite).closed; }, 20s))
      << "sent " << client.sent(polite) << " of the polite upload";
  EXPECT_EQ(client.stream(polite).body, "POST /polite /polite 100000");
  client.send_more(still, "}", true);
  ASSERT_TRUE(client.wait_closed(still));
  EXPECT_EQ(client.stream(still).body, "POST /still /still 2");
}

TEST(Http2, StalledUploadIsResetAndTheConnectionGoesOn) {
  HttpServerOptions options;
  options.body_timeout = 200ms;
  options.header_timeout = 200ms;
  Recorder recorder;
  TestServer server(recorder.handler(), options);
  H2Client client(server.port());
  int32_t stalled = client.open_upload("POST", "/v1/chat/completions", "{\"model\":");
  ASSERT_TRUE(client.wait_closed(stalled));
  EXPECT_EQ(client.stream(stalled).status, 0);
  EXPECT_EQ(client.stream(stalled).error_code, static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_FALSE(client.connection_ended());
  int32_t next = client.submit("GET", "/next");
  ASSERT_TRUE(client.wait_closed(next));
  EXPECT_EQ(client.stream(next).body, "GET /next /next 0");
  EXPECT_EQ(recorder.count(), 1u);
}

// An upload that comes in too slowly, whether it trickles (each byte within
// the body time-out) or stalls, is reset alone and another stream of the
// connection is answered; one that keeps up with the minimum rate is taken
// whole.
TEST(Http2, UploadsThatFallBehindAreResetAloneAndThoseThatKeepUpAreTaken) {
  for (const PacedBody& c : paced_bodies()) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    TestServer server(recorder.handler(), paced_body_options());
    H2Client client(server.port());
    int32_t id = client.open_upload("POST", "/up");
    for (int i = 0; i < c.pieces && !client.stream(id).closed; ++i) {
      client.send_more(id, std::string(c.piece, 'p'), c.taken && i + 1 == c.pieces);
      client.pump_for(kPace);
    }
    ASSERT_TRUE(client.pump_until([&] { return client.stream(id).closed; }, 5s));
    if (c.taken) {
      EXPECT_EQ(client.stream(id).error_code, 0u);
      EXPECT_EQ(client.stream(id).body,
                "POST /up /up " + std::to_string(c.piece * static_cast<std::size_t>(c.pieces)));
    } else {
      EXPECT_EQ(client.stream(id).error_code, static_cast<uint32_t>(NGHTTP2_CANCEL));
      EXPECT_EQ(client.stream(id).status, 0);
      int32_t next = client.submit("GET", "/next");
      ASSERT_TRUE(client.wait_closed(next));
      EXPECT_EQ(client.stream(next).body, "GET /next /next 0");
      EXPECT_EQ(recorder.count(), 1u);
      EXPECT_FALSE(client.connection_ended());
    }
  }
}

// While the server holds back an upload's window (the connection's bodies
// hold more than the body limit, and an older one is still coming), that
// upload's clocks stand still: its deadline passes meanwhile without
// stopping the connection from reading (the older upload goes on and is
// taken), and given its window back after five times the grace, it gets
// through, the time it waited not counted against its rate.
TEST(Http2, AnUploadWaitingForItsWindowNeitherStallsTheConnectionNorFallsBehind) {
  constexpr std::size_t kLimit = 100000;
  HttpServerOptions options = paced_body_options();
  options.body_limit = kLimit;
  Recorder recorder;
  TestServer server(recorder.handler(), options);
  H2Client client(server.port());
  int32_t first = client.submit("GET", "/");
  ASSERT_TRUE(client.wait_closed(first));  // the server's stream window is in force

  // The older upload holds nearly the limit, and keeps coming for 1 s; the
  // later one's first bytes take the two over it.
  int32_t older = client.open_upload("POST", "/older", std::string(kLimit - 1000, 'o'));
  ASSERT_TRUE(client.pump_until([&] { return client.sent(older) == kLimit - 1000; }));
  client.pump_for(kPace);
  int32_t held = client.open_upload("POST", "/held", std::string(2000, 'h'));
  for (int i = 0; i < 20; ++i) {
    client.send_more(older, "o");
    client.pump_for(kPace);
  }
  EXPECT_FALSE(client.stream(held).closed);
  client.send_more(older, "", true);
  ASSERT_TRUE(client.wait_closed(older));
  EXPECT_EQ(client.stream(older).body, "POST /older /older " + std::to_string(kLimit - 980));
  // Its window back, the held upload goes on well above the rate.
  for (int i = 0; i < 12 && !client.stream(held).closed; ++i) {
    client.send_more(held, std::string(500, 'h'), i == 11);
    client.pump_for(kPace);
  }
  ASSERT_TRUE(client.wait_closed(held));
  EXPECT_EQ(client.stream(held).error_code, 0u);
  EXPECT_EQ(client.stream(held).body, "POST /held /held 8000");
}

// Many uploads that do not end yet: the windows hold what the connection
// keeps near the body limit instead of every stream's body limit, and still
// every upload can finish.
TEST(Http2, UnfinishedUploadsAreHeldToABoundAndAllStillFinish) {
  constexpr int kStreams = 40;
  constexpr std::size_t kLimit = 262144;
  constexpr std::size_t kWindow = 65536;
  HttpServerOptions options;
  options.body_limit = kLimit;
  Recorder recorder;
  TestServer server(recorder.handler(), options);
  H2Client client(server.port());
  // One exchange first, so that the server's settings (its stream windows)
  // are in force for the uploads.
  int32_t first = client.submit("GET", "/");
  ASSERT_TRUE(client.wait_closed(first));
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) {
    ids.push_back(
        client.open_upload("POST", "/up/" + std::to_string(i), std::string(kLimit - 1, 'u')));
  }
  // Until every stream has either sent all it has or is out of window.
  ASSERT_TRUE(client.pump_until(
      [&] {
        return std::all_of(ids.begin(), ids.end(), [&](int32_t id) {
          return client.sent(id) == kLimit - 1 || client.send_window(id) <= 0;
        });
      },
      60s));
  std::size_t sent = 0;
  for (int32_t id : ids) sent += client.sent(id);
  // Beyond the limit together, only the oldest stream gets window; each of
  // the others has at most one window of its own.
  EXPECT_LE(sent, 2 * kLimit + kStreams * kWindow);
  for (int32_t id : ids) client.send_more(id, "", true);
  ASSERT_TRUE(client.pump_until(
      [&] {
        return std::all_of(ids.begin(), ids.end(),
                           [&](int32_t id) { return client.stream(id).closed; });
      },
      60s));
  for (std::size_t i = 0; i < kStreams; ++i) {
    std::string path = "/up/" + std::to_string(i);
    EXPECT_EQ(client.stream(ids[i]).body,
              "POST " + path + " " + path + " " + std::to_string(kLimit - 1));
  }
}

TEST(Http2, ResetOrClosedConnectionCancelsAStalledHandlerOrSource) {
  for (Stall where : {Stall::Handler, Stall::Source}) {
    for (bool disconnect : {false, true}) {
      SCOPED_TRACE(std::string(where == Stall::Handler ? "handler" : "source") +
                   (disconnect ? ", disconnect" : ", reset"));
      auto log = std::make_shared<StallLog>();
      TestServer server(stalled(log, where));
      H2Client client(server.port());
      int32_t id = client.submit("GET", "/");
      ASSERT_TRUE(client.pump_until([&] { return log->waiting.load(); }));
      if (disconnect) {
        client.close_socket();
      } else {
        client.reset(id);
        client.flush();
      }
      EXPECT_TRUE(wait_until([&] { return log->ended.load(); }));
      if (!disconnect) {
        // The connection itself goes on: the next request reaches the handler.
        log->waiting = false;
        client.submit("GET", "/");
        EXPECT_TRUE(client.pump_until([&] { return log->waiting.load(); }));
      }
    }
  }
}

// A request reset in the same read as its header block: the task answering it
// is started and cancelled before it runs, and may end holding the stream's
// last reference.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  out += static_cast<char>(payload.size() >> 16);
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size());
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift);
  out += payload;
  return out;
}

TEST(Http2, RequestResetAsItArrivesLeavesTheServerSound) {
  TestServer server([](Request& r) -> asio::awaitable<std::optional<Response>> {
    Response out;
    if (r.path == "/wait") {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    out.body = "answered " + r.path;
    co_return out;
  });
  for (std::string_view path : {"/now", "/wait"}) {
    SCOPED_TRACE(path);
    // GET, http, the path and ":authority: h", as literals without indexing.
    std::string block = "\x82\x86";
    block += '\x04';
    block += static_cast<char>(path.size());
    block += path;
    block += "\x01\x01h";
    std::string bytes = std::string(kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "");
    for (uint32_t id = 1; id < 40; id += 2) {
      bytes +=
          frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, id, block);
      bytes += frame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));  // CANCEL
    }
    RawClient raw(server.port());
    raw.send(bytes);
    raw.close();
    // The server goes on serving.
    H2Client client(server.port());
    int32_t id = client.submit("GET", "/after");
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(client.stream(id).body, "answered /after");
  }
}

// A request reset in the same read as its header block has gone before its
// task could begin: its handler never runs (it would send the request on).
// The tasks of a connection begin in order, so once the request after them
// is handled, theirs would have been.
TEST(Http2, ARequestResetBeforeItsTaskBeginsRunsNoHandler) {
  std::atomic<int> handled{0};
  std::atomic<bool> last{false};
  TestServer server([&](Request& r) -> asio::awaitable<std::optional<Response>> {
    r.path == "/last" ? (void)(last = true) : (void)++handled;
    co_return Response{};
  });
  // GET, http, the path and ":authority: h", as literals without indexing.
  auto block = [](std::string_view path) {
    return "\x82\x86\x04" + std::string(1, static_cast<char>(path.size())) + std::string(path) +
           "\x01\x01h";
  };
  std::string bytes = std::string(kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "");
  constexpr uint8_t kWhole = NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS;
  uint32_t id = 1;
  for (; id < 40; id += 2) {
    bytes += frame(NGHTTP2_HEADERS, kWhole, id, block("/reset"));
    bytes += frame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));  // CANCEL
  }
  bytes += frame(NGHTTP2_HEADERS, kWhole, id, block("/last"));
  RawClient raw(server.port());
  raw.send(bytes);
  for (int i = 0; i < 1000 && !last; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(last.load());
  EXPECT_EQ(handled.load(), 0);
}

// A context that several threads run still runs the tasks of one connection
// one at a time: handlers that yield in turn must never be inside their
// unguarded section together.
TEST(Http2, StreamsOfOneConnectionNeverRunAtOnceOnAContextOfSeveralThreads) {
  constexpr int kStreams = 32;
  tollmark::test::TestLoop run(4);
  asio::io_context& context = run.io;

  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  auto bound = HttpServer::bind(context, {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound.ok()) << bound.error().display();
  std::unique_ptr<HttpServer> server = std::move(*bound);
  server->start([&](Request&) -> asio::awaitable<std::optional<Response>> {
    auto executor = co_await asio::this_coro::executor;
    for (int round = 0; round < 20; ++round) {
      int now = ++inside;
      int most = most_inside.load();
      while (now > most && !most_inside.compare_exchange_weak(most, now)) {
      }
      // Long enough for another thread to come in, were it let.
      auto until = std::chrono::steady_clock::now() + 20us;
      while (std::chrono::steady_clock::now() < until) {
      }
      --inside;
      co_await asio::post(executor, asio::use_awaitable);
    }
    co_return Response{200, {}, "done", nullptr};
  });

  {
    H2Client client(server->local_endpoint().port());
    std::vector<int32_t> ids;
    for (int i = 0; i < kStreams; ++i) {
      std::string path = "/";
      path += std::to_string(i);
      ids.push_back(client.submit("GET", path));
    }
    EXPECT_TRUE(client.pump_until([&] {
      return std::all_of(ids.begin(), ids.end(),
                         [&](int32_t id) { return client.stream(id).closed; });
    }));
    for (int32_t id : ids) EXPECT_EQ(client.stream(id).body, "done");
  }
  EXPECT_EQ(most_inside.load(), 1);
}
}  // namespace
}  // namespace tollmark::http::test
