#include "platform/http/client/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client_test_fixture.h"
#include "platform/ascii.h"

namespace tollmark::http {
namespace {

using namespace std::chrono_literals;

TEST_F(HttpClientTest, GivesStatusEveryHeaderInOrderAndTheBody) {
  service.on("/v1/chat/completions", text_response(201, R"({"ok":true})",
                                                   {{"Content-Type", "application/json"},
                                                    {"X-RateLimit-Remaining", "  7 "},
                                                    {"set-cookie", "a=1"},
                                                    {"X-RateLimit-Remaining", "6"},
                                                    {"set-cookie", "b=2"}}));
  auto client = make_client();
  auto sent = send(client, post(service.url("/v1/chat/completions")));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  EXPECT_EQ(sent->status(), 201u);

  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& h : sent->headers()) {
    if (h.name != "content-length") seen.emplace_back(h.name, h.value);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"content-type", "application/json"},
      {"x-ratelimit-remaining", "7"},
      {"set-cookie", "a=1"},
      {"x-ratelimit-remaining", "6"},
      {"set-cookie", "b=2"}};
  EXPECT_EQ(seen, expected);
  ASSERT_NE(sent->header("x-ratelimit-remaining"), nullptr);
  EXPECT_EQ(*sent->header("x-ratelimit-remaining"), "7");
  // Header names are case-insensitive, the name asked for too.
  ASSERT_NE(sent->header("X-RateLimit-Remaining"), nullptr);
  EXPECT_EQ(*sent->header("X-RateLimit-Remaining"), "7");

  auto body = read_all(*sent);
  ASSERT_TRUE(body.ok()) << body.error().debug();
  EXPECT_EQ(*body, R"({"ok":true})");
}

TEST_F(HttpClientTest, ResolvesHostNames) {
  service.on("/x", text_response(200, "by name"));
  auto client = make_client();
  auto sent = send(client, post("http://localhost:" + std::to_string(service.port()) + "/x"));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  auto body = read_all(*sent);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "by name");
}

TEST_F(HttpClientTest, EmptyBodyEndsAtOnce) {
  service.on("/empty", text_response(204, ""));
  auto client = make_client();
  auto sent = send(client, post(service.url("/empty")));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  EXPECT_EQ(sent->status(), 204u);
  auto chunk = next_chunk(*sent);
  ASSERT_TRUE(chunk.ok());
  EXPECT_FALSE(chunk->has_value());
  // The end stays the end.
  chunk = next_chunk(*sent);
  ASSERT_TRUE(chunk.ok());
  EXPECT_FALSE(chunk->has_value());
}

TEST_F(HttpClientTest, SendsTheRequestAsGivenWithoutHeadersOfItsOwn) {
  service.on("/plain", text_response(200, "ok"));
  service.on("/own", text_response(200, "ok"));
  auto client = make_client();
  const std::string body = R"({"model":"m","messages":[]})";

  auto plain = send(
      client,
      post(service.url("/plain"), body,
           {{"content-type", "application/json"}, {"authorization", "Bearer k"}, {"x-empty", ""}}));
  ASSERT_TRUE(plain.ok()) << plain.error().debug();
  auto own = send(client, post(service.url("/own"), body,
                               {{"accept", "text/event-stream"}, {"user-agent", "tool/1.0"}}));
  ASSERT_TRUE(own.ok()) << own.error().debug();

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/plain");
  EXPECT_EQ(first.body, body);
  EXPECT_EQ(first.header("accept"), "*/*");
  EXPECT_EQ(first.header_count("user-agent"), 0u);
  EXPECT_EQ(first.header_count("accept-encoding"), 0u);
  EXPECT_EQ(first.header_count("expect"), 0u);
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.header("authorization"), "Bearer k");
  EXPECT_EQ(first.header("x-empty"), "");
  EXPECT_EQ(first.header("content-length"), std::to_string(body.size()));
  // Only what the request named, and what HTTP/1.1 itself needs.
  for (const auto& h : first.headers) {
    EXPECT_TRUE(h.name == "Host" || h.name == "content-type" || h.name == "authorization" ||
                h.name == "x-empty" || h.name == "accept" || h.name == "Content-Length")
        << h.name;
  }

  const auto& second = requests[1];
  EXPECT_EQ(second.header_count("accept"), 1u);
  EXPECT_EQ(second.header("accept"), "text/event-stream");
  EXPECT_EQ(second.header("user-agent"), "tool/1.0");
  // curl would otherwise label a body as a form.
  EXPECT_EQ(second.header_count("content-type"), 0u);
}

TEST_F(HttpClientTest, LargeBodyIsSentWithoutWaitingForContinue) {
  service.on("/big", text_response(200, "ok"));
  auto client = make_client();
  std::string body(3 * 1024 * 1024, 'x');
  auto sent = send(client, post(service.url("/big"), body));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header_count("expect"), 0u);
  EXPECT_EQ(requests[0].body.size(), body.size());
}

TEST_F(HttpClientTest, ChunksArriveAsSent) {
  ScriptedResponse stream;
  stream.headers = {{"content-type", "text/event-stream"}};
  stream.chunks = {{"data: one\n\n", 0ms}, {"data: two\n\n", 100ms}, {"data: [DONE]\n\n", 100ms}};
  service.on("/stream", stream);
  auto client = make_client();
  auto sent = send(client, post(service.url("/stream")));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  std::vector<std::string> chunks;
  for (;;) {
    auto chunk = next_chunk(*sent);
    ASSERT_TRUE(chunk.ok()) << chunk.error().debug();
    if (!*chunk) break;
    chunks.push_back(**chunk);
  }
  EXPECT_EQ(chunks,
            (std::vector<std::string>{"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"}));
}

TEST_F(HttpClientTest, HeadersArriveBeforeABodyThatIsLate) {
  ScriptedResponse stream;
  stream.chunks = {{"late", 5s}};
  service.on("/late", stream);
  auto client = make_client();
  auto start = std::chrono::steady_clock::now();
  auto sent = send(client, post(service.url("/late")));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  EXPECT_EQ(sent->status(), 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(HttpClientTest, TotalTimeoutCutsASlowStream) {
  ScriptedResponse stream;
  stream.chunks = {{"first", 0ms}};
  stream.end = ResponseEnd::Stall;
  service.on("/slow", stream);
  ClientSettings settings;
  settings.total_timeout = 500ms;
  auto client = make_client(settings);
  auto sent = send(client, post(service.url("/slow")));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  auto first = next_chunk(*sent);
  ASSERT_TRUE(first.ok()) << first.error().debug();
  EXPECT_EQ(first->value_or(""), "first");
  auto cut = next_chunk(*sent);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().is_timeout()) << cut.error().debug();
  EXPECT_TRUE(cut.error().is_body()) << cut.error().debug();
  EXPECT_FALSE(cut.error().is_connect());
  // A failed body stays failed.
  auto again = next_chunk(*sent);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is_timeout());
}

TEST_F(HttpClientTest, TotalTimeoutBeforeTheAnswerFailsTheSend) {
  ScriptedResponse late = text_response(200, "too late");
  late.delay = 5s;
  service.on("/late", late);
  ClientSettings settings;
  settings.total_timeout = 300ms;
  auto client = make_client(settings);
  auto sent = send(client, post(service.url("/late")));
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().is_timeout()) << sent.error().debug();
  EXPECT_FALSE(sent.error().is_connect());
  EXPECT_FALSE(sent.error().is_body());
}

TEST_F(HttpClientTest, ZeroTimeoutFailsEveryCallAtOnce) {
  service.on("/x", text_response(200, "ok"));
  ClientSettings settings;
  settings.total_timeout = 0ms;
  auto client = make_client(settings);
  auto sent = send(client, post(service.url("/x")));
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().is_timeout()) << sent.error().debug();
  EXPECT_FALSE(sent.error().is_connect());
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(HttpClientTest, ClosedPortIsAConnectionFailure) {
  auto client = make_client();
  auto sent = send(client, post("http://127.0.0.1:" + std::to_string(closed_port()) + "/v1"));
  ASSERT_FALSE(sent.ok());
  const auto& e = sent.error();
  EXPECT_TRUE(e.is_connect()) << e.debug();
  EXPECT_FALSE(e.is_timeout());
  EXPECT_FALSE(e.is_body());
  EXPECT_FALSE(e.is_decode());
  EXPECT_NE(e.text().find("127.0.0.1"), std::string::npos) << e.text();
  ASSERT_FALSE(e.causes().empty());
  for (const auto& cause : e.causes()) EXPECT_FALSE(cause.empty());
}

TEST_F(HttpClientTest, UnparsableEndpointFailsAtSendWithAnErrorOfItsOwn) {
  auto client = make_client();
  for (const char* url : {"", "not a url", "localhost:8081/v1", "ftp://127.0.0.1/x", "http://"}) {
    auto sent = send(client, post(url));
    ASSERT_FALSE(sent.ok()) << url;
    const auto& e = sent.error();
    EXPECT_TRUE(e.is_builder()) << url << ": " << e.debug();
    EXPECT_FALSE(e.is_connect()) << url;
    EXPECT_FALSE(e.is_timeout()) << url;
    EXPECT_FALSE(e.causes().empty()) << url;
  }
}

TEST_F(HttpClientTest, HeaderThatCannotBeSentFailsWithoutShowingItsValue) {
  auto client = make_client();
  auto sent =
      send(client, post(service.url("/x"), "{}", {{"authorization", "Bearer sk-1\r\nx: y"}}));
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().is_builder());
  EXPECT_EQ(sent.error().debug().find("sk-1"), std::string::npos) << sent.error().debug();
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(HttpClientTest, CutInMidStreamIsABodyFailureAfterTheDataThatCame) {
  ScriptedResponse stream;
  stream.chunks = {{"part", 0ms}};
  stream.end = ResponseEnd::Cut;
  service.on("/cut", stream);
  ScriptedResponse fixed = text_response(200, "short");
  fixed.end = ResponseEnd::Cut;
  service.on("/cut-fixed", fixed);
  auto client = make_client();

  for (const char* path : {"/cut", "/cut-fixed"}) {
    auto sent = send(client, post(service.url(path)));
    ASSERT_TRUE(sent.ok()) << path << ": " << sent.error().debug();
    auto [received, failure] = drain(*sent);
    ASSERT_TRUE(failure.has_value()) << path;
    EXPECT_TRUE(failure->is_body()) << path << ": " << failure->debug();
    EXPECT_FALSE(failure->is_timeout()) << path;
    EXPECT_FALSE(failure->is_connect()) << path;
    EXPECT_FALSE(failure->is_decode()) << path;
    EXPECT_EQ(received, path == std::string("/cut") ? "part" : "short");
  }
}

TEST_F(HttpClientTest, ReadAllReportsACutBody) {
  ScriptedResponse stream;
  stream.chunks = {{"part", 0ms}};
  stream.end = ResponseEnd::Cut;
  service.on("/cut", stream);
  auto client = make_client();
  auto sent = send(client, post(service.url("/cut")));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  auto body = read_all(*sent);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().is_body());
}

TEST_F(HttpClientTest, DroppingTheResponseCancelsTheTransfer) {
  ScriptedResponse stream;
  stream.chunks = {{"first", 0ms}, {"never read", 30s}};
  service.on("/long", stream);
  auto client = make_client();
  {
    auto sent = send(client, post(service.url("/long")));
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
    auto first = next_chunk(*sent);
    ASSERT_TRUE(first.ok());
  }
  EXPECT_TRUE(StandInService::wait_until([&] { return service.aborted_responses() == 1; }, 5s));
}

TEST_F(HttpClientTest, DroppingTheResponseBeforeReadingCancelsAStalledTransfer) {
  ScriptedResponse stall;
  stall.end = ResponseEnd::Stall;
  stall.chunks = {{"x", 0ms}};
  service.on("/stall", stall);
  auto client = make_client();
  {
    auto sent = send(client, post(service.url("/stall")));
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
  }
  EXPECT_TRUE(StandInService::wait_until([&] { return service.aborted_responses() == 1; }, 5s));
}

TEST_F(HttpClientTest, SlowReaderPausesTheTransfer) {
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kPieces = 512;  // 32 MiB, more than loopback socket buffers hold
  std::string piece(kPiece, '\0');
  for (std::size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<char>('a' + i % 26);
  ScriptedResponse big;
  big.chunks = {{piece, 0ms, kPieces}};
  service.on("/big", big);
  auto client = make_client();
  auto sent = send(client, post(service.url("/big")));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();

  // Nobody reads: the service's writes come to a stop well before the end.
  std::uint64_t last = 0;
  auto still_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(StandInService::wait_until(
      [&] {
        auto now = service.body_bytes_sent();
        if (now != last) {
          last = now;
          still_since = std::chrono::steady_clock::now();
          return false;
        }
        return now > 0 && std::chrono::steady_clock::now() - still_since > 300ms;
      },
      20s));
  EXPECT_LT(service.body_bytes_sent(), kPiece * kPieces);

  // What the client kept meanwhile is bounded: one piece of curl's on top of
  // the client's own buffer.
  auto first = next_chunk(*sent);
  ASSERT_TRUE(first.ok()) << first.error().debug();
  ASSERT_TRUE(first->has_value());
  EXPECT_LE((*first)->size(), kMaxBufferedBody + CURL_MAX_WRITE_SIZE);

  // Reading on resumes the transfer, and every byte arrives in order.
  std::size_t total = (*first)->size();
  bool intact = true;
  auto check = [&](const std::string& data, std::size_t offset) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (data[i] != static_cast<char>('a' + (offset + i) % kPiece % 26)) return false;
    }
    return true;
  };
  intact = check(**first, 0);
  auto rest = read_all(*sent);
  ASSERT_TRUE(rest.ok()) << rest.error().debug();
  intact = intact && check(*rest, total);
  total += rest->size();
  EXPECT_EQ(total, kPiece * kPieces);
  EXPECT_TRUE(intact);
}

TEST_F(HttpClientTest, FollowsRedirects) {
  service.on("/old", text_response(302, "moved", {{"location", "/new"}}));
  service.on("/new", text_response(200, "here", {{"x-final", "yes"}}));
  service.on("/keep", text_response(307, "", {{"location", "/new"}}));
  auto client = make_client();

  auto moved = send(client, post(service.url("/old"), "{\"a\":1}"));
  ASSERT_TRUE(moved.ok()) << moved.error().debug();
  EXPECT_EQ(moved->status(), 200u);
  ASSERT_NE(moved->header("x-final"), nullptr);
  EXPECT_EQ(moved->header("location"), nullptr);
  auto body = read_all(*moved);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "here");

  auto kept = send(client, post(service.url("/keep"), "{\"a\":2}"));
  ASSERT_TRUE(kept.ok()) << kept.error().debug();
  EXPECT_EQ(kept->status(), 200u);

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].target, "/new");
  EXPECT_EQ(requests[1].method, "GET");  // a 302 after a POST fetches the new place
  EXPECT_EQ(requests[3].target, "/new");
  EXPECT_EQ(requests[3].method, "POST");  // a 307 repeats the request
  EXPECT_EQ(requests[3].body, "{\"a\":2}");
}

TEST_F(HttpClientTest, StopsAfterTenRedirects) {
  service.on("/loop", text_response(302, "", {{"location", "/loop"}}));
  auto client = make_client();
  auto sent = send(client, post(service.url("/loop")));
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().is_redirect()) << sent.error().debug();
  EXPECT_FALSE(sent.error().is_connect());
  EXPECT_FALSE(sent.error().is_timeout());
  EXPECT_EQ(service.request_count(), 11u);  // the first request and ten redirects
}

// A POST that a server redirects with 307 for ever ends at the limit, with
// the same text on both transports; whatever the loop left pending (curl's rewind
// of the body, say) must not reach the requests after it on the same worker:
// an ordinary one, and one whose answer is a redirect to follow.
TEST_F(HttpClientTest, ARedirectLoopLeavesNothingToTheRequestsAfterIt) {
  service.on("/loop", text_response(307, "", {{"location", "/loop?r=1"}}));
  service.on("/ok", text_response(200, "ok"));
  service.on("/hop", text_response(307, "", {{"location", "/ok"}}));
  auto client = make_client();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto looped = send(client, post(service.url("/loop"), "{\"a\":1}"));
    ASSERT_FALSE(looped.ok()) << looped->status();
    EXPECT_TRUE(looped.error().is_redirect()) << looped.error().debug();
    ASSERT_FALSE(looped.error().causes().empty());
    EXPECT_EQ(looped.error().causes().front(), "Maximum (10) redirects followed");

    const std::size_t before = service.request_count();
    for (const char* path : {"/ok", "/hop"}) {
      SCOPED_TRACE(path);
      auto sent = send(client, post(service.url(path), "{\"b\":2}"));
      ASSERT_TRUE(sent.ok()) << sent.error().debug();
      EXPECT_EQ(sent->status(), 200u);
      auto body = read_all(*sent);
      ASSERT_TRUE(body.ok()) << body.error().debug();
      EXPECT_EQ(*body, "ok");
    }
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), before + 3);  // /ok, /hop and the follow to /ok
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, "POST");
      EXPECT_EQ(requests[i].body, "{\"b\":2}");
    }
  }
}

// Transfers of one client follow each other on the same multi handle; each
// request goes out as built, with nothing of the ones before it: no method,
// body, header, answer or failure of an earlier transfer.
TEST_F(HttpClientTest, EachRequestCarriesNothingOfTheTransfersBeforeIt) {
  for (const char* path : {"/a", "/b", "/d", "/e", "/f", "/g"}) {
    service.on(path, text_response(200, std::string("body of ") + path));
  }
  service.on("/c", text_response(200, ""));  // the stand-in writes a body even for HEAD
  auto client = make_client();
  struct Step {
    std::string method;
    std::string path;  // empty: a port where nothing listens
    Headers headers;
    std::string body;
    const char* answer;  // the body expected back; nullptr: the send fails
  };
  const Step steps[] = {
      {"PUT", "/a", {{"x-first", "1"}, {"content-type", "text/plain"}}, "one", "body of /a"},
      {"GET", "/b", {}, "", "body of /b"},
      {"HEAD", "/c", {}, "", ""},
      {"GET", "/d", {}, "", "body of /d"},
      {"DELETE", "/e", {{"accept", "text/plain"}}, "", "body of /e"},
      {"POST", "", {{"x-lost", "1"}}, "lost", nullptr},
      {"GET", "/f", {}, "", "body of /f"},
      {"POST", "/g", {}, "two", "body of /g"},
  };
  std::size_t recorded = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.method + " " + step.path);
    std::string url = step.path.empty() ? "http://127.0.0.1:" + std::to_string(closed_port()) + "/x"
                                        : service.url(step.path);
    auto sent = send(client, ClientRequest{step.method, url, step.headers, step.body});
    if (step.answer == nullptr) {
      ASSERT_FALSE(sent.ok());
      EXPECT_TRUE(sent.error().is_connect()) << sent.error().debug();
      continue;
    }
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
    EXPECT_EQ(sent->status(), 200u);
    auto body = read_all(*sent);
    ASSERT_TRUE(body.ok()) << body.error().debug();
    EXPECT_EQ(*body, step.answer);

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), ++recorded);
    const auto& seen = requests.back();
    EXPECT_EQ(seen.method, step.method);
    EXPECT_EQ(seen.target, step.path);
    EXPECT_EQ(seen.body, step.body);
    EXPECT_EQ(seen.header_count("content-length"), step.body.empty() ? 0u : 1u);
    auto given_accept = std::find_if(step.headers.begin(), step.headers.end(),
                                     [](const Header& h) { return h.name == "accept"; });
    EXPECT_EQ(seen.header_count("accept"), 1u);
    EXPECT_EQ(seen.header("accept"),
              given_accept == step.headers.end() ? "*/*" : given_accept->value);
    for (const auto& h : seen.headers) {
      bool asked = std::any_of(step.headers.begin(), step.headers.end(),
                               [&](const Header& given) { return iequals(given.name, h.name); });
      EXPECT_TRUE(asked || h.name == "Host" || h.name == "accept" || h.name == "Content-Length")
          << h.name;
    }
  }
}

TEST_F(HttpClientTest, ReusesPooledConnections) {
  service.on("/x", text_response(200, "ok"));
  auto client = make_client();
  HttpClient copy = client;  // copies share the pool
  for (const HttpClient* c : {&client, &copy, &client}) {
    auto sent = send(*c, post(service.url("/x")));
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
    ASSERT_TRUE(read_all(*sent).ok());
  }
  EXPECT_EQ(service.connections_accepted(), 1u);
}

// POSTs from a coroutine on a strand of its own, as each server connection
// runs; gives the whole body, or what went wrong.
std::future<std::string> fetch_on_own_strand(boost::asio::io_context& io, const HttpClient& client,
                                             std::string url) {
  auto fetch = [](HttpClient http, std::string target) -> boost::asio::awaitable<std::string> {
    auto sent = co_await http.send(ClientRequest{"POST", target, {}, "{}"});
    if (!sent) co_return "send: " + sent.error().text();
    auto body = co_await sent->read_all();
    co_return body ? *body : "body: " + body.error().text();
  };
  return boost::asio::co_spawn(boost::asio::make_strand(io), fetch(client, std::move(url)),
                               boost::asio::use_future);
}

// Bursts of requests in flight at once: the connections that the first burst
// opens stay pooled when it ends, so later bursts open none.
TEST_F(HttpClientTest, KeepsTheConnectionsOfABurstPooled) {
  ScriptedResponse slow = text_response(200, "ok");
  slow.delay = 50ms;  // keeps the requests of a burst in flight together
  service.on("/x", slow);
  auto client = make_client();
  constexpr int kInFlight = 16;
  constexpr int kBursts = 4;
  for (int burst = 0; burst < kBursts; ++burst) {
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < kInFlight; ++i) {
      results.push_back(fetch_on_own_strand(loop.io, client, service.url("/x")));
    }
    for (auto& r : results) EXPECT_EQ(r.get(), "ok");
  }
  EXPECT_EQ(service.request_count(), static_cast<std::size_t>(kInFlight * kBursts));
  EXPECT_LE(service.connections_accepted(), static_cast<std::size_t>(kInFlight));
}

TEST_F(HttpClientTest, ServesManyCoroutinesOnSeveralThreadsAtOnce) {
  ScriptedResponse stream;
  stream.chunks = {{"a", 0ms}, {"b", 20ms}, {"c", 20ms}};
  service.on("/s", stream);
  auto client = make_client();
  constexpr int kCalls = 24;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kCalls; ++i) {
    results.push_back(fetch_on_own_strand(loop.io, client, service.url("/s")));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), "abc");
  EXPECT_EQ(service.request_count(), static_cast<std::size_t>(kCalls));
}

TEST_F(HttpClientTest, ErrorsNeverShowCredentials) {
  auto client = make_client();
  const std::string url =
      "http://user:hunter2@127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat?key=sk-query";
  auto sent = send(client, post(url, "{}", {{"authorization", "Bearer sk-header"}}));
  ASSERT_FALSE(sent.ok());
  const auto& e = sent.error();
  EXPECT_TRUE(e.is_connect()) << e.debug();
  std::string everything = e.text() + e.debug();
  for (const auto& cause : e.causes()) everything += cause;
  for (const char* secret : {"hunter2", "user:", "sk-query", "sk-header", "Bearer"}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " in " << e.debug();
  }
  EXPECT_NE(e.text().find("/v1/chat"), std::string::npos) << e.text();
}

TEST_F(HttpClientTest, EachErrorShowsItsOwnRequestsUrl) {
  auto client = make_client();
  const std::string port = std::to_string(closed_port());
  const std::string ann = "http://ann:pw-ann@127.0.0.1:" + port + "/ann/chat";
  const std::string bob = "http://bob:pw-bob@127.0.0.1:" + port + "/bob/chat";
  struct Case {
    const std::string& url;
    const char* path;
    const char* other_path;
  };
  const Case cases[] = {{ann, "/ann/chat", "/bob/"},
                        {ann, "/ann/chat", "/bob/"},
                        {bob, "/bob/chat", "/ann/"},
                        {ann, "/ann/chat", "/bob/"}};
  for (const Case& c : cases) {
    auto sent = send(client, post(c.url, "{}"));
    ASSERT_FALSE(sent.ok()) << c.url;
    const auto& e = sent.error();
    std::string everything = e.text() + e.debug();
    for (const auto& cause : e.causes()) everything += cause;
    EXPECT_NE(e.text().find(c.path), std::string::npos) << e.text();
    EXPECT_EQ(everything.find(c.other_path), std::string::npos) << everything;
    for (const char* secret : {"pw-ann", "pw-bob"}) {
      EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " in " << everything;
    }
  }
  // A URL that does not parse right after one that did is refused all the same.
  auto bad = send(client, post("ftp://127.0.0.1:" + port + "/ann/chat", "{}"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is_builder()) << bad.error().debug();
}

}  // namespace
}  // namespace tollmark::http

namespace tollmark::http {
namespace {
using namespace std::chrono_literals;

// The reader stays away (its own client does not read), before the first
// piece or after one: the time-out still ends the answer then, its
// connection closed while nobody reads, and the next read says so.
TEST_F(HttpClientTest, TotalTimeoutAlsoEndsAPausedTransfer) {
  ScriptedResponse big;
  big.chunks = {{std::string(64 * 1024, 'x'), 0ms, 512}};
  service.on("/big", big);
  ClientSettings settings;
  // Long enough that a loaded machine still gets the answer's head in time.
  settings.total_timeout = 2s;
  auto client = make_client(settings);
  std::size_t closed = 0;
  for (bool one_piece_first : {false, true}) {
    SCOPED_TRACE(one_piece_first ? "after one piece" : "before the first piece");
    auto sent = send(client, post(service.url("/big")));
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
    if (one_piece_first) {
      auto first = next_chunk(*sent);
      ASSERT_TRUE(first.ok()) << first.error().debug();
    }
    ++closed;
    EXPECT_TRUE(
        StandInService::wait_until([&] { return service.aborted_responses() == closed; }, 10s));
    auto [received, failure] = drain(*sent);
    ASSERT_TRUE(failure.has_value()) << received.size();
    EXPECT_TRUE(failure->is_timeout()) << failure->debug();
    EXPECT_TRUE(failure->is_body()) << failure->debug();
    EXPECT_LT(received.size(), std::size_t{64 * 1024 * 512});
  }
}

// A whole answer is read up to a bound no chat answer comes near; past it the
// read fails as a body read does. Read piece by piece, the same answer is
// not bounded.
TEST_F(HttpClientTest, AWholeAnswerPastTheBoundIsAFailedRead) {
  constexpr std::size_t kPiece = 64 * 1024;
  static_assert(kMaxWholeBody % kPiece == 0);
  struct Case {
    const char* what;
    std::size_t pieces;
    bool whole;
  };
  const Case cases[] = {
      {"at the bound", kMaxWholeBody / kPiece, true},
      {"one piece past it", kMaxWholeBody / kPiece + 1, false},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedResponse answer;
    answer.chunks = {{std::string(kPiece, 'y'), 0ms, c.pieces}};
    service.on("/answer", answer);
    auto sent = send(client, post(service.url("/answer")));
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
    auto body = read_all(*sent);
    if (c.whole) {
      ASSERT_TRUE(body.ok()) << body.error().debug();
      EXPECT_EQ(body->size(), kMaxWholeBody);
    } else {
      ASSERT_FALSE(body.ok()) << body->size();
      EXPECT_EQ(body.error().kind(), HttpClientError::Kind::Body) << body.error().debug();
      EXPECT_EQ(body.error().text(), "error reading response body from " + service.url("/answer"));
      EXPECT_FALSE(body.error().is_timeout());
      auto again = next_chunk(*sent);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().text(), body.error().text());
    }
    auto streamed = send(client, post(service.url("/answer")));
    ASSERT_TRUE(streamed.ok()) << streamed.error().debug();
    std::size_t total = 0;
    for (auto chunk = next_chunk(*streamed); chunk.ok() && *chunk; chunk = next_chunk(*streamed)) {
      total += (*chunk)->size();
    }
    EXPECT_EQ(total, kPiece * c.pieces);
  }
}

TEST_F(HttpClientTest, IdleConnectionsAreNotReusedPastTheirTime) {
  service.on("/x", text_response(200, "ok"));
  ClientSettings settings;
  settings.idle_connection_timeout = 1s;
  auto client = make_client(settings);
  for (int i = 0; i < 2; ++i) {
    auto sent = send(client, post(service.url("/x")));
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
    ASSERT_TRUE(read_all(*sent).ok());
  }
  EXPECT_EQ(service.connections_accepted(), 1u);
  std::this_thread::sleep_for(2100ms);  // curl counts idle time in whole seconds
  auto sent = send(client, post(service.url("/x")));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  EXPECT_EQ(service.connections_accepted(), 2u);
}

// A worker that falls quiet closes its pooled connections once they have
// been idle their time, without waiting for a later request to notice; a
// connection in use past that time is kept.
TEST_F(HttpClientTest, IdleConnectionsAreClosedOnceTheirTimeIsUp) {
  service.on("/x", text_response(200, "ok"));
  ScriptedResponse slow = text_response(200, "slow");
  slow.delay = 1500ms;
  service.on("/slow", slow);
  ClientSettings settings;
  settings.idle_connection_timeout = 1s;
  auto client = make_client(settings);

  // The pooled connection of the first request carries the second, which
  // runs past the idle time of the first.
  auto sent = send(client, post(service.url("/x")));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  ASSERT_TRUE(read_all(*sent).ok());
  auto busy = send(client, post(service.url("/slow")));
  ASSERT_TRUE(busy.ok()) << busy.error().debug();
  auto body = read_all(*busy);
  ASSERT_TRUE(body.ok()) << body.error().debug();
  EXPECT_EQ(*body, "slow");
  EXPECT_EQ(service.connections_accepted(), 1u);
  EXPECT_EQ(service.peer_closes(), 0u);

  // Nothing runs now: the connection goes once idle for its time.
  EXPECT_TRUE(StandInService::wait_until([&] { return service.peer_closes() == 1; }, 5s));
  EXPECT_EQ(service.aborted_responses(), 0u);

  // The client still works afterwards, on a new connection.
  auto again = send(client, post(service.url("/x")));
  ASSERT_TRUE(again.ok()) << again.error().debug();
  ASSERT_TRUE(read_all(*again).ok());
  EXPECT_EQ(service.connections_accepted(), 2u);
}

TEST_F(HttpClientTest, ConnectTimeoutIsAConnectionFailureAndATimeout) {
  SilentListener silent;
  ClientSettings settings;
  settings.connect_timeout = 300ms;
  auto client = make_client(settings);
  auto sent = send(client, post("http://127.0.0.1:" + std::to_string(silent.port()) + "/v1"));
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().is_connect()) << sent.error().debug();
  EXPECT_TRUE(sent.error().is_timeout()) << sent.error().debug();
}

}  // namespace
}  // namespace tollmark::http

namespace tollmark::http {
namespace {

// A request that curl cannot take as asked must not go out in some other form
// (as a POST instead of its own method, straight to the server instead of
// through its proxy, with curl's defaults instead of the client's settings).
TEST_F(HttpClientTest, OptionThatCurlRefusesFailsTheSendAndNothingIsSent) {
  service.on("/x", text_response(200, "ok"));
  const std::string overlong(8'000'001, 'x');  // past curl's limit for a text option
  ClientSettings negative_redirects;
  negative_redirects.max_redirects = -2;
  ClientSettings negative_idle;
  negative_idle.idle_connection_timeout = std::chrono::seconds(-1);
  ClientSettings negative_keepalive;
  negative_keepalive.tcp_keepalive = std::chrono::seconds(-1);
  struct Case {
    const char* what;
    std::string method;
    ClientSettings settings;
    std::string proxy;  // for http_proxy; empty: unset
    const char* option;
  };
  const Case cases[] = {
      {"an overlong method", overlong, ClientSettings(), "", "CURLOPT_CUSTOMREQUEST"},
      {"an overlong proxy", "POST", ClientSettings(), "http://" + overlong, "CURLOPT_PROXY"},
      {"a negative redirect limit", "POST", negative_redirects, "", "CURLOPT_MAXREDIRS"},
      {"a negative idle time", "POST", negative_idle, "", "CURLOPT_MAXAGE_CONN"},
      {"a negative keep-alive time", "POST", negative_keepalive, "", "CURLOPT_TCP_KEEPIDLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.proxy.empty()) {
      unsetenv("http_proxy");
    } else {
      setenv("http_proxy", c.proxy.c_str(), 1);
    }
    auto client = make_client(c.settings);
    auto sent = send(client, ClientRequest{c.method, service.url("/x"), {}, "{}"});
    ASSERT_FALSE(sent.ok()) << sent->status();
    const auto& e = sent.error();
    EXPECT_TRUE(e.is_builder()) << e.debug();
    ASSERT_EQ(e.causes().size(), 1u) << e.debug();
    EXPECT_NE(e.causes()[0].find(c.option), std::string::npos) << e.debug();
    EXPECT_EQ(e.debug().find("xxxx"), std::string::npos) << "the refused value is shown";
  }
  unsetenv("http_proxy");
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_EQ(service.connections_accepted(), 0u);
}

}  // namespace
}  // namespace tollmark::http

namespace tollmark::http {
namespace {

// curl's own error texts lose the credentials of the URL and of the proxy,
// and nothing else: a word that holds the user name stays whole.
TEST_F(HttpClientTest, CurlsErrorTextsHideCredentialsAndKeepTheirWords) {
  service.on("/loop", text_response(302, "", {{"location", "/loop"}}));
  const std::string port = std::to_string(service.port());
  struct Case {
    const char* what;
    std::string proxy;  // none when empty
    std::string url;
    std::string cause;  // what one cause holds
  };
  const Case cases[] = {
      {"a redirect loop", "", "http://u:h1dden@127.0.0.1:" + port + "/loop",
       "Maximum (10) redirects followed"},
      {"a proxy text that curl cannot read", "u:h1dden@127.0.0.1:99999",
       "http://127.0.0.1:" + port + "/loop", "Unsupported proxy syntax in '***@127.0.0.1:99999'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.proxy.empty()) {
      unsetenv("http_proxy");
    } else {
      setenv("http_proxy", c.proxy.c_str(), 1);
    }
    auto client = make_client();
    auto sent = send(client, post(c.url));
    ASSERT_FALSE(sent.ok());
    const auto& e = sent.error();
    std::string everything = e.text() + e.debug();
    for (const auto& cause : e.causes()) everything += cause;
    EXPECT_NE(everything.find(c.cause), std::string::npos) << everything;
    for (const char* secret : {"h1dden", "u:"})
      EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " in " << everything;
  }
  unsetenv("http_proxy");
}

}  // namespace
}  // namespace tollmark::http
