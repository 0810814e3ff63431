// Streamed chat answers through the real binary, over HTTP/1.1 and HTTP/2 with
// prior knowledge, from the stand-in chat service on loopback: the bytes as
// sent, chunk by chunk; cut and timed-out streams; a client that goes away or
// reads slowly; the counters and the log lines.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "harness.h"
#include "stand_in_service.h"

namespace tollmark::test {
namespace {

const std::string kPath = "/v1/chat/completions";

std::string usage_line(uint64_t prompt, uint64_t completion) {
  return R"(data: {"choices":[],"usage":{"prompt_tokens":)" + std::to_string(prompt) +
         R"(,"completion_tokens":)" + std::to_string(completion) + "}}\n\n";
}

ScriptedResponse event_stream(std::vector<ScriptedChunk> chunks, ResponseEnd end,
                              unsigned status = 200) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"content-type", "text/event-stream"}, {"x-ratelimit-remaining", "41"}};
  response.chunks = std::move(chunks);
  response.end = end;
  return response;
}

std::string request_body(const std::string& model, const std::string& more = "") {
  return R"({"model":")" + model +
         R"(","messages":[{"role":"user","content":"Tell me a story"}],"stream":true)" + more + "}";
}

// Resident memory of a process, in KiB, from /proc.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class StreamThroughProxy : public ::testing::TestWithParam<Protocol> {
 protected:
  void start(const std::string& extra = "") {
    port_ = free_port();
    cwd_.write("tollmark.yaml",
               config_text(port_, "  upstream_url: \"" + upstream.url("/v1") + "\"\n" + extra) +
                   "llm:\n  endpoint: \"http://127.0.0.1:" + std::to_string(closed_.port()) +
                   "/v1/chat/completions\"\n  model: \"local-model\"\n");
    proxy_ = std::make_unique<Process>(ProcessOptions{.cwd = cwd_.path()}, cwd_.path());
    ASSERT_TRUE(wait_until_serving(port_)) << proxy_->out() << proxy_->err();
  }

  std::string url(const std::string& path = kPath) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  HttpAnswer stream(const std::string& body,
                    const std::function<bool(std::string_view)>& on_chunk = {},
                    std::vector<std::string> headers = {"content-type: application/json"}) {
    return fetch_streamed(GetParam(), "POST", url(), headers, body, on_chunk, 30s);
  }

  std::string stats() { return fetch(GetParam(), "GET", url("/stats")).body; }

  // The proxy's log lines that contain `text`, without time stamp and level.
  std::vector<std::string> logged(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(strip_colour(proxy_->out()))) {
      if (line.find(text) == std::string::npos) continue;
      std::size_t at = line.find("tollmark::server: ");
      found.push_back(at == std::string::npos ? line : line.substr(at + 18));
    }
    return found;
  }
  bool wait_logged(const std::string& text) const {
    return StandInService::wait_until([&] { return !logged(text).empty(); }, 15s);
  }

  // A port on which nothing listens: the local model is never there.
  struct ClosedPort {
    unsigned short port() const { return port_; }
    unsigned short port_ = free_port();
  } closed_;
  TempDir cwd_;
  StandInService upstream;
  unsigned short port_ = 0;
  std::unique_ptr<Process> proxy_;
};

TEST_P(StreamThroughProxy, EachChunkReachesTheClientAsItArrivesAndUnchanged) {
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"Once\"}}]}\n\n";
  const std::string usage = usage_line(17, 23);
  // The usage line comes in three pieces; the second piece is held back long
  // enough that the first must have reached the client on its own.
  upstream.on(kPath, event_stream({{first},
                                   {usage.substr(0, 20), std::chrono::milliseconds(1500)},
                                   {usage.substr(20, 25)},
                                   {usage.substr(45)},
                                   {"data: [DONE]\n\n"}},
                                  ResponseEnd::Complete));
  start();
  std::uint64_t upstream_sent_at_first = 0;
  std::size_t seen = 0;
  HttpAnswer answer = stream(request_body("story-model"), [&](std::string_view chunk) {
    if (seen == 0 && chunk.size() > 0) upstream_sent_at_first = upstream.body_bytes_sent();
    seen += chunk.size();
    return true;
  });
  ASSERT_EQ(answer.error, "");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.http_version, GetParam() == Protocol::Http1 ? 11 : 2);
  EXPECT_EQ(answer.body, first + usage + "data: [DONE]\n\n");
  EXPECT_EQ(upstream_sent_at_first, first.size());
  EXPECT_EQ(answer.header("content-type"), "text/event-stream");
  EXPECT_EQ(answer.header("cache-control"), "no-cache");
  EXPECT_EQ(answer.header("x-accel-buffering"), "no");
  EXPECT_EQ(answer.header("x-ratelimit-remaining"), "41");
  EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
  EXPECT_FALSE(answer.header("x-tollmark-request-id"));

  ASSERT_EQ(upstream.request_count(), 1u);
  EXPECT_NE(upstream.requests()[0].body.find(R"("stream_options":{"include_usage":true})"),
            std::string::npos);
  ASSERT_TRUE(wait_logged("Stream complete (model=story-model "));
  std::string s = stats();
  EXPECT_NE(s.find(R"("stream_input_tokens":17,"stream_mid_errors":0,"stream_output_tokens":23,)"
                   R"("stream_requests":1)"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(R"("story-model":{"input_tokens":17,"output_tokens":23,)"
                   R"("rate_limits":{"x-ratelimit-remaining":"41"},"requests":0,)"
                   R"("stream_requests":1,"total_tokens":40})"),
            std::string::npos)
      << s;
  auto complete = logged("Stream complete (model=story-model ");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_TRUE(complete[0].ends_with("s bytes=" + std::to_string(answer.body.size()) + ")"))
      << complete[0];
  EXPECT_EQ(logged("Chat completion request: model=story-model").size(), 1u);
}

TEST_P(StreamThroughProxy, ABypassedStreamTakesTheSameRoad) {
  upstream.on(kPath, event_stream({{usage_line(2, 3)}}, ResponseEnd::Complete));
  start();
  HttpAnswer answer = stream(request_body("bypass-model"), {},
                             {"content-type: application/json", "x-tollmark-bypass: TRUE"});
  ASSERT_EQ(answer.error, "");
  EXPECT_EQ(answer.body, usage_line(2, 3));
  ASSERT_TRUE(wait_logged("Stream complete (model=bypass-model "));
  std::string s = stats();
  EXPECT_NE(s.find(R"("remote":{"bypass_requests":0,)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("stream_requests":1,"total_input_tokens")"), std::string::npos) << s;
}

TEST_P(StreamThroughProxy, AnUpstreamCutEndsTheClientsBodyAbnormally) {
  const std::string sent = "data: {\"choices\":[]}\n\n" + usage_line(4, 5) + "data: {\"cho";
  // The cut comes a while after the bytes: curl drops what it has not yet handed
  // on when an HTTP/2 reset arrives in the same read as the data before it.
  upstream.on(kPath,
              event_stream({{sent}, {"", std::chrono::milliseconds(500)}}, ResponseEnd::Cut));
  start();
  HttpAnswer answer = stream(request_body("cut-model"));
  EXPECT_NE(answer.error, "") << "a cut stream must not look finished";
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, sent);
  ASSERT_TRUE(wait_logged("Stream mid-response disconnect (model=cut-model "));
  auto line = logged("Stream mid-response disconnect (model=cut-model ");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_NE(
      line[0].find("s bytes=" + std::to_string(sent.size()) + " connect=false timeout=false): "),
      std::string::npos)
      << line[0];
  EXPECT_TRUE(logged("Stream complete (model=cut-model ").empty());
  std::string s = stats();
  EXPECT_NE(s.find(R"("stream_input_tokens":4,"stream_mid_errors":1,)"), std::string::npos) << s;
}

TEST_P(StreamThroughProxy, TheTotalTimeOutCutsALongStream) {
  upstream.on(kPath, event_stream({{"data: {}\n\n", std::chrono::milliseconds(100), 100}},
                                  ResponseEnd::Complete));
  start("  upstream_timeout_secs: 1\n");
  HttpAnswer answer = stream(request_body("long-model"));
  EXPECT_NE(answer.error, "");
  EXPECT_EQ(answer.status, 200);
  EXPECT_FALSE(answer.body.empty());
  EXPECT_LT(answer.body.size(), 100 * std::string("data: {}\n\n").size());
  ASSERT_TRUE(wait_logged("Stream mid-response disconnect (model=long-model "));
  auto line = logged("Stream mid-response disconnect (model=long-model ");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_NE(line[0].find(" connect=false timeout=true): "), std::string::npos) << line[0];
  EXPECT_NE(stats().find(R"("stream_mid_errors":1)"), std::string::npos);
}

TEST_P(StreamThroughProxy, AClientThatGoesAwayClosesTheUpstreamTransferWhileItIsSilent) {
  upstream.on(kPath, event_stream({{"data: {\"choices\":[]}\n\n"}}, ResponseEnd::Stall));
  start();
  HttpAnswer answer = stream(request_body("gone-model"), [](std::string_view) { return false; });
  EXPECT_NE(answer.error, "");
  EXPECT_TRUE(StandInService::wait_until([&] { return upstream.aborted_responses() == 1; }, 10s))
      << "the upstream transfer stayed open after the client left";
  EXPECT_TRUE(logged("model=gone-model elapsed=").empty());
  // The proxy serves on.
  EXPECT_EQ(fetch(GetParam(), "GET", url("/health")).status, 200);
}

TEST_P(StreamThroughProxy, ASlowClientSlowsTheUpstreamInsteadOfGrowingMemory) {
  const std::string piece(16384, 'x');
  const std::size_t pieces = 4096;  // 64 MiB in all
  upstream.on(kPath,
              event_stream({{piece, std::chrono::milliseconds(0), pieces}}, ResponseEnd::Complete));
  start();
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> blocked{false};
  std::thread reader([&] {
    HttpAnswer answer = stream(request_body("slow-model"), [&](std::string_view) {
      std::unique_lock lock(mutex);
      blocked = true;
      cv.wait_for(lock, 60s, [&] { return release; });
      return true;
    });
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.body.size(), piece.size() * pieces);
  });
  ASSERT_TRUE(StandInService::wait_until([&] { return blocked.load(); }));
  // Wait until the upstream can send no more: its count stays the same over
  // several polls in a row.
  std::uint64_t last = 0;
  int steady = 0;
  StandInService::wait_until(
      [&] {
        std::uint64_t now = upstream.body_bytes_sent();
        steady = now == last ? steady + 1 : 0;
        last = now;
        return steady >= 10;
      },
      20s);
  EXPECT_GE(steady, 10);
  EXPECT_LT(last, piece.size() * pieces / 2) << "the relay did not hold the upstream back";
  long rss = resident_kib(proxy_->pid());
  EXPECT_GT(rss, 0);
#ifndef __SANITIZE_ADDRESS__
  // (The address sanitizer's shadow memory and quarantine would count too.)
  EXPECT_LT(rss, 100 * 1024) << "KiB resident while the client reads nothing";
#endif
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  reader.join();
}

// A client that stops reading still has its answer ended by the total
// time-out: the upstream connection is closed then, the failure logged and
// counted while the client still reads nothing, and the client's body ends
// abnormally (no last chunk on HTTP/1.1, a reset stream on HTTP/2).
TEST_P(StreamThroughProxy, TheTotalTimeOutEndsTheAnswerOfAClientThatStoppedReading) {
  const std::string piece(16384, 'x');
  upstream.on(kPath,
              event_stream({{piece, std::chrono::milliseconds(0), 4096}}, ResponseEnd::Complete));
  start("  upstream_timeout_secs: 1\n");
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> blocked{false};
  HttpAnswer answer;
  std::thread reader([&] {
    answer = stream(request_body("paused-model"), [&](std::string_view) {
      std::unique_lock lock(mutex);
      blocked = true;
      cv.wait_for(lock, 60s, [&] { return release; });
      return true;
    });
  });
  ASSERT_TRUE(StandInService::wait_until([&] { return blocked.load(); }));
  EXPECT_TRUE(StandInService::wait_until([&] { return upstream.aborted_responses() == 1; }, 10s))
      << "the upstream connection outlived the time-out";
  EXPECT_TRUE(wait_logged("Stream mid-response disconnect (model=paused-model "))
      << "the answer did not end while its client read nothing";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  reader.join();
  EXPECT_NE(answer.error, "") << "the cut answer looked finished";
  auto line = logged("Stream mid-response disconnect (model=paused-model ");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_NE(line[0].find(" timeout=true): "), std::string::npos) << line[0];
  EXPECT_NE(stats().find(R"("stream_mid_errors":1)"), std::string::npos);
}

TEST_P(StreamThroughProxy, AnUnreachableUpstreamIsA502AndIsProbed) {
  // The default upstream is a port on which nothing listens.
  const unsigned short dead = free_port();
  start("upstreams:\n  - name: \"dead\"\n    url: \"http://u:secret@127.0.0.1:" +
        std::to_string(dead) + "/v1\"\n    models: [\"dead-model\"]\n");
  HttpAnswer answer = stream(request_body("dead-model"));
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  EXPECT_TRUE(answer.body.starts_with(
      R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"))
      << answer.body;
  const std::string probe = "TCP probe 127.0.0.1:" + std::to_string(dead) + " ";
  ASSERT_TRUE(wait_logged(probe));
  EXPECT_EQ(logged(probe), std::vector<std::string>{probe + "\u2192 unreachable: Connection "
                                                            "refused (os error 111)"});
  EXPECT_EQ(logged("Stream connect failed (model=dead-model ").size(), 1u);
  EXPECT_TRUE(logged("secret").empty());
  EXPECT_NE(stats().find(R"("dead-model":{"input_tokens":0,"output_tokens":0,"rate_limits":{},)"
                         R"("requests":0,"stream_requests":1,"total_tokens":0})"),
            std::string::npos)
      << stats();
}

TEST_P(StreamThroughProxy, AnUpstreamThatAcceptsButNeverAnswersIsProbedReachable) {
  HeldPort held;  // listens, never accepts: the connection opens, no answer comes
  start("  upstream_timeout_secs: 1\nupstreams:\n  - name: \"mute\"\n    url: \"http://127.0.0.1:" +
        std::to_string(held.port()) + "/v1\"\n    models: [\"mute-model\"]\n");
  HttpAnswer answer = stream(request_body("mute-model"));
  EXPECT_EQ(answer.status, 502);
  const std::string probe = "TCP probe 127.0.0.1:" + std::to_string(held.port()) + " ";
  ASSERT_TRUE(wait_logged(probe));
  EXPECT_EQ(logged(probe), std::vector<std::string>{probe + "\u2192 reachable"});
  auto failed = logged("Stream connect failed (model=mute-model ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(" timeout=true "), std::string::npos) << failed[0];
}

TEST_P(StreamThroughProxy, AnUnreachableLocalModelFallsBackToTheUpstream) {
  upstream.on(kPath, event_stream({{usage_line(8, 9)}}, ResponseEnd::Complete, 201));
  start();
  HttpAnswer answer = stream(request_body("local-model"));
  ASSERT_EQ(answer.error, "");
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.header("content-type"), "text/event-stream");
  EXPECT_EQ(answer.body, usage_line(8, 9));
  ASSERT_TRUE(wait_logged("Stream complete (model=local-model "));
  EXPECT_EQ(logged("Local LLM stream failed (model=local-model ").size(), 1u);
  std::string s = stats();
  EXPECT_NE(s.find(R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,)"
                   R"("stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":1,)"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(R"("stream_input_tokens":8,"stream_mid_errors":0,"stream_output_tokens":9,)"
                   R"("stream_requests":0)"),
            std::string::npos)
      << s;
}

INSTANTIATE_TEST_SUITE_P(Protocols, StreamThroughProxy,
                         ::testing::Values(Protocol::Http1, Protocol::Http2PriorKnowledge),
                         protocol_test_name);

}  // namespace
}  // namespace tollmark::test
