#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chat_road_fixture.h"
#include "server/chat/chat_route.h"

namespace tollmark {
namespace {

using test::ChatRoadTest;
using test::json_answer;
using test::kLocalModel;
using test::kPlainMessages;
using test::kTrimmedToTwo;
using test::kTwoMessages;
using test::ScriptedResponse;
using test::StandInService;

std::string with_usage(uint64_t prompt, uint64_t completion) {
  return R"({"choices":[],"usage":{"prompt_tokens":)" + std::to_string(prompt) +
         R"(,"completion_tokens":)" + std::to_string(completion) + "}}";
}

// The counters of the non-streamed roads as one text, so that a difference
// shows whole: "llm requests/input/output remote … bypass …" and then each
// model's entry with its rate limits.
std::string counters_of(const Stats& s) {
  auto three = [](uint64_t a, uint64_t b, uint64_t c) {
    return std::to_string(a) + "/" + std::to_string(b) + "/" + std::to_string(c);
  };
  std::string text = "llm " + three(s.llm_requests, s.llm_input_tokens, s.llm_output_tokens) +
                     " remote " +
                     three(s.remote_requests, s.remote_input_tokens, s.remote_output_tokens) +
                     " bypass " + std::to_string(s.remote_bypass_requests);
  for (const auto& [model, entry] : s.per_model) {
    text += "; " + model + " " + three(entry.requests, entry.input_tokens, entry.output_tokens);
    for (const auto& [name, value] : entry.rate_limits) text += " " + name + "=" + value;
  }
  return text;
}

// A request sent to a chat service: its model and how many messages it had.
struct Sent {
  std::string model;
  std::size_t messages;
};

// One non-streamed request and all that it leaves; a row names its fields, and
// leaves out those that stay empty.
struct WholeCase {
  const char* name;
  std::string model;        // the client's; "whole-local-" names the local model
  std::string messages;     // JSON
  std::string bypass = {};  // the "x-tollmark-bypass" value; none when empty
  uint64_t max_context;
  std::optional<ScriptedResponse> local;   // none: the local model cannot be reached
  std::optional<ScriptedResponse> remote;  // none: the upstream cannot be reached
  // Expected:
  unsigned status;
  http::Headers headers = {};            // of the reply, in order
  std::string body = {};                 // the reply's, or the start of the 502's message
  std::optional<Sent> to_local = {};     // none: nothing reaches the local model
  std::optional<Sent> to_remote = {};    // none: nothing reaches the upstream
  std::vector<std::string> logged = {};  // level and message; "…" stands for any text
  std::string counters;                  // as `counters_of` writes them
};

class WholeRoadTest : public ChatRoadTest {
 protected:
  Result<http::Response, ProxyError> call(std::shared_ptr<const AppState> state,
                                          const std::string& body, http::Headers headers) {
    auto request = chat_request_from_json(body);
    EXPECT_TRUE(request.ok());
    return loop.run(chat_completions(std::move(state), headers, std::move(request).value()));
  }

  // Sends the case's request through the handler on a state of its own and
  // checks all that it left; gives the port of an upstream that could not be
  // reached (0 when there was none).
  unsigned short run(const WholeCase& c) {
    local.clear();
    remote.clear();
    if (c.local) local.on("/v1/chat/completions", *c.local);
    if (c.remote) remote.on("/v1/chat/completions", *c.remote);
    const unsigned short no_remote = c.remote ? 0 : http::closed_port();
    auto state = make_state([&](Config& config) {
      config.llm.max_context = c.max_context;
      if (c.model.starts_with("whole-local-")) config.llm.model = c.model;
      if (!c.local)
        config.llm.endpoint = "http://127.0.0.1:" + std::to_string(http::closed_port()) + "/v1/x";
      if (!c.remote)
        config.server.upstream_url =
            "http://user:secret@127.0.0.1:" + std::to_string(no_remote) + "/v1";
    });
    http::Headers headers = {{"authorization", "Bearer client-key"}};
    if (!c.bypass.empty()) headers.push_back({"x-tollmark-bypass", c.bypass});
    const std::size_t mark = log_mark();

    auto reply = call(state, test::request_body(c.model, c.messages), headers);
    if (c.status == 502) {
      EXPECT_FALSE(reply.ok());
      if (!reply.ok()) {
        EXPECT_EQ(reply.error().status(), 502u);
        EXPECT_TRUE(reply.error().display().starts_with(c.body)) << reply.error().display();
      }
    } else if (reply.ok()) {
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->headers, c.headers);
      EXPECT_FALSE(reply->stream);
      EXPECT_EQ(reply->body, c.body);
    } else {
      ADD_FAILURE() << reply.error().display();
    }

    expect_sent(local, c.to_local, std::nullopt);
    expect_sent(remote, c.to_remote, "Bearer client-key");
    std::vector<std::string> logged = logged_since(mark);
    expect_lines(logged, c.logged);
    for (const std::string& line : logged) EXPECT_EQ(line.find("secret"), std::string::npos);
    Stats stats = stats_of(*state);
    EXPECT_EQ(counters_of(stats), c.counters);
    EXPECT_EQ(stats.llm_stream_requests + stats.remote_stream_requests, 0u);
    EXPECT_EQ(state->requests_processed().read([](uint64_t n) { return n; }), 1u);
    return no_remote;
  }

  // The one request that `service` got, and the credential it carried.
  static void expect_sent(StandInService& service, const std::optional<Sent>& expected,
                          const std::optional<std::string>& authorization) {
    if (!expected) {
      EXPECT_EQ(service.request_count(), 0u);
      return;
    }
    ASSERT_EQ(service.request_count(), 1u);
    JsonValue body = sent_json(service.requests()[0]);
    EXPECT_EQ(body.as_object().find("model")->as_string(), expected->model);
    EXPECT_EQ(body.as_object().find("messages")->as_array().size(), expected->messages);
    EXPECT_EQ(service.requests()[0].header("authorization"), authorization);
  }

  // `expected` lines match whole, or, where one holds "…", by what stands
  // before and after it.
  static void expect_lines(const std::vector<std::string>& logged,
                           const std::vector<std::string>& expected) {
    ASSERT_EQ(logged.size(), expected.size()) << ::testing::PrintToString(logged);
    for (std::size_t i = 0; i < logged.size(); ++i) {
      const std::string& line = expected[i];
      std::size_t gap = line.find("\u2026");
      if (gap == std::string::npos) {
        EXPECT_EQ(logged[i], line);
        continue;
      }
      EXPECT_TRUE(logged[i].starts_with(line.substr(0, gap))) << logged[i];
      EXPECT_TRUE(logged[i].ends_with(line.substr(gap + 3))) << logged[i];
    }
  }
};

const http::Headers kJsonType = {{"content-type", "application/json"}};

// Where each request goes, what the services and the client get, and the
// lines and counters that each destination leaves.
TEST_F(WholeRoadTest, EachDestinationLeavesItsOwnLinesAndCounters) {
  // Counts of their own, so that the streaming road's tests, which find their
  // lines by these counts, do not find these.
  const std::string fits_nothing = R"([{"role":"user","content":")" + std::string(500, 'x') +
                                   R"("},{"role":"user","content":"who are you? )" +
                                   std::string(500, 'x') + R"("}])";
  const std::string trimmed_to_two =
      R"([{"role":"user","content":"first"},)" + kTrimmedToTwo.substr(1);
  const std::vector<WholeCase> cases = {
      {.name = "remote",
       .model = "whole-remote",
       .messages = kPlainMessages,
       .max_context = 8192,
       .local = json_answer(200, ""),
       .remote = json_answer(200, with_usage(10, 5),
                             {{"x-request-id", "rid-1"}, {"x-ratelimit-remaining-requests", "9"}}),
       .status = 200,
       .headers = {{"content-type", "application/json"},
                   {"x-ratelimit-remaining-requests", "9"},
                   {"x-tollmark-request-id", "rid-1"}},
       .body = with_usage(10, 5),
       .to_remote = Sent{"whole-remote", 1},
       .logged = {"INFO Chat completion request: model=whole-remote, messages=1, stream=false, "
                  "bypass=false",
                  "INFO Non-stream complete (model=whole-remote elapsed=Ns status=200 OK)"},
       .counters = "llm 0/0/0 remote 1/10/5 bypass 0; whole-remote 1/10/5 "
                   "x-ratelimit-remaining-requests=9"},
      {.name = "the local model by name, not trimmed",
       .model = "whole-local-by-name",
       .messages = trimmed_to_two,
       .max_context = 8192,
       .local =
           json_answer(200, with_usage(7, 3), {{"x-ratelimit-local", "1"}, {"x-request-id", "l"}}),
       .remote = json_answer(200, ""),
       .status = 200,
       .headers = kJsonType,
       .body = with_usage(7, 3),
       .to_local = Sent{"whole-local-by-name", 5},
       .logged =
           {"INFO Chat completion request: model=whole-local-by-name, messages=5, stream=false, "
            "bypass=false",
            "INFO Local LLM complete (model=whole-local-by-name elapsed=Ns)"},
       .counters = "llm 1/7/3 remote 0/0/0 bypass 0; whole-local-by-name 1/7/3"},
      {.name = "fast-routed",
       .model = "whole-fast",
       .messages = trimmed_to_two,
       .max_context = 8192,
       .local = json_answer(200, with_usage(4, 2), {{"x-ratelimit-local", "1"}}),
       .remote = json_answer(200, ""),
       .status = 200,
       .headers = kJsonType,
       .body = with_usage(4, 2),
       .to_local = Sent{kLocalModel, 2},
       .logged =
           {"INFO Chat completion request: model=whole-fast, messages=5, stream=false, "
            "bypass=false",
            "INFO Fast routing (non-stream): intent=META conf=0.90 \u2192 local LLM, messages 2/5",
            std::string("INFO Local LLM complete (model=") + kLocalModel + " elapsed=Ns)"},
       .counters = std::string("llm 1/4/2 remote 0/0/0 bypass 0; ") + kLocalModel + " 1/4/2"},
      {.name = "fast-routed, and nothing fits",
       .model = "whole-nothing-fits",
       .messages = fits_nothing,
       .max_context = 100,
       .local = json_answer(200, ""),
       .remote = json_answer(200, with_usage(3, 1)),
       .status = 200,
       .headers = kJsonType,
       .body = with_usage(3, 1),
       .to_remote = Sent{"whole-nothing-fits", 2},
       .logged =
           {"INFO Chat completion request: model=whole-nothing-fits, messages=2, stream=false, "
            "bypass=false",
            "INFO Fast routing (non-stream): intent=META conf=0.90 \u2014 all 2 messages exceed "
            "local budget, falling back",
            "INFO Non-stream complete (model=whole-nothing-fits elapsed=Ns status=200 OK)"},
       .counters = "llm 0/0/0 remote 1/3/1 bypass 0; whole-nothing-fits 1/3/1"},
      {.name = "bypassed, though fast routing would pick it",
       .model = "whole-bypass",
       .messages = kTwoMessages,
       .bypass = "True",
       .max_context = 8192,
       .local = json_answer(200, ""),
       .remote = json_answer(200, with_usage(4, 6),
                             {{"x-request-id", "rid-2"}, {"x-ratelimit-tokens", "99"}}),
       .status = 200,
       .headers = {{"content-type", "application/json"}, {"x-ratelimit-tokens", "99"}},
       .body = with_usage(4, 6),
       .to_remote = Sent{"whole-bypass", 2},
       .logged = {"INFO Chat completion request: model=whole-bypass, messages=2, stream=false, "
                  "bypass=true"},
       .counters = "llm 0/0/0 remote 0/4/6 bypass 1; whole-bypass 1/4/6 x-ratelimit-tokens=99"},
  };
  for (const WholeCase& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// Only a fast-routed local call that fails goes on to the remote upstream;
// the local answer of any status is the reply, on this road also a context
// overflow. A remote upstream that cannot be reached is a 502, and on this
// road no probe follows.
TEST_F(WholeRoadTest, OnlyAFailedFastRoutedLocalCallFallsBack) {
  const std::string local_failed = std::string("ERROR Local LLM failed (model=") + kLocalModel +
                                   " elapsed=Ns connect=true timeout=false): \u2026";
  const std::string unavailable =
      "WARN Fast routing (non-stream): local LLM unavailable (Upstream error: Failed to call "
      "local LLM: \u2026), falling back to remote";
  const std::string overflow = R"({"error":"context length exceeded"})";
  const std::vector<WholeCase> cases = {
      {.name = "fast-routed, the local model unreachable",
       .model = "whole-fast-down",
       .messages = kTwoMessages,
       .max_context = 8192,
       .local = std::nullopt,
       .remote = json_answer(200, with_usage(2, 2)),
       .status = 200,
       .headers = kJsonType,
       .body = with_usage(2, 2),
       .to_remote = Sent{"whole-fast-down", 2},
       .logged =
           {"INFO Chat completion request: model=whole-fast-down, messages=2, stream=false, "
            "bypass=false",
            "INFO Fast routing (non-stream): intent=META conf=0.90 \u2192 local LLM, messages 2/2",
            local_failed, unavailable,
            "INFO Non-stream complete (model=whole-fast-down elapsed=Ns status=200 OK)"},
       .counters = "llm 0/0/0 remote 1/2/2 bypass 0; whole-fast-down 1/2/2"},
      {.name = "fast-routed, a context overflow",
       .model = "whole-fast-overflow",
       .messages = kTwoMessages,
       .max_context = 8192,
       .local = json_answer(400, overflow),
       .remote = json_answer(200, with_usage(2, 2)),
       .status = 400,
       .headers = kJsonType,
       .body = overflow,
       .to_local = Sent{kLocalModel, 2},
       .logged =
           {"INFO Chat completion request: model=whole-fast-overflow, messages=2, stream=false, "
            "bypass=false",
            "INFO Fast routing (non-stream): intent=META conf=0.90 \u2192 local LLM, messages 2/2",
            std::string("INFO Local LLM complete (model=") + kLocalModel + " elapsed=Ns)"},
       .counters = std::string("llm 1/0/0 remote 0/0/0 bypass 0; ") + kLocalModel + " 1/0/0"},
      {.name = "remote, unreachable",
       .model = "whole-remote-down",
       .messages = kPlainMessages,
       .max_context = 8192,
       .local = json_answer(200, ""),
       .remote = std::nullopt,
       .status = 502,
       .body = "Upstream error: Failed to call upstream: ",
       .logged =
           {"INFO Chat completion request: model=whole-remote-down, messages=1, stream=false, "
            "bypass=false",
            "ERROR Non-stream connect failed (model=whole-remote-down elapsed=Ns body_bytes=~15 "
            "connect=true timeout=false): \u2026"},
       .counters = "llm 0/0/0 remote 0/0/0 bypass 0"},
      {.name = "fast-routed, neither reachable",
       .model = "whole-both-down",
       .messages = kTwoMessages,
       .max_context = 8192,
       .local = std::nullopt,
       .remote = std::nullopt,
       .status = 502,
       .body = "Upstream error: Failed to call upstream: ",
       .logged =
           {"INFO Chat completion request: model=whole-both-down, messages=2, stream=false, "
            "bypass=false",
            "INFO Fast routing (non-stream): intent=META conf=0.90 \u2192 local LLM, messages 2/2",
            local_failed, unavailable,
            "ERROR Non-stream connect failed (model=whole-both-down elapsed=Ns body_bytes=~20 "
            "connect=true timeout=false): \u2026"},
       .counters = "llm 0/0/0 remote 0/0/0 bypass 0"},
      {.name = "bypassed, unreachable",
       .model = "whole-bypass-down",
       .messages = kPlainMessages,
       .bypass = "true",
       .max_context = 8192,
       .local = json_answer(200, ""),
       .remote = std::nullopt,
       .status = 502,
       .body = "Upstream error: Failed to call upstream: ",
       .logged =
           {"INFO Chat completion request: model=whole-bypass-down, messages=1, stream=false, "
            "bypass=true"},
       .counters = "llm 0/0/0 remote 0/0/0 bypass 0"},
  };
  std::vector<std::string> probes;
  for (const WholeCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (unsigned short port = run(c))
      probes.push_back("TCP probe 127.0.0.1:" + std::to_string(port));
  }
  EXPECT_FALSE(StandInService::wait_until(
      [&] {
        for (const std::string& probe : probes)
          if (!logged_with(probe).empty()) return true;
        return false;
      },
      std::chrono::milliseconds(300)));
}

// A query in the upstream's url stays the query: the path goes before it,
// on the plain road and through curl alike, and no fragment is sent.
TEST_F(WholeRoadTest, TheUpstreamGetsItsQueryAfterThePath) {
  const std::string authority = "127.0.0.1:" + std::to_string(remote.port());
  struct Case {
    std::string upstream_url;
    std::string target;  // as the upstream receives it
  };
  const std::vector<Case> cases = {
      {"http://" + authority + "/v1?api-version=2024-06-01",
       "/v1/chat/completions?api-version=2024-06-01"},
      {"http://" + authority + "/v1/?api-version=2024-06-01#part",
       "/v1//chat/completions?api-version=2024-06-01"},
      {"http://" + authority + "/v1#part", "/v1/chat/completions"},
      // Credentials take the request to curl.
      {"http://u:pw@" + authority + "/v1?api-version=2024-06-01",
       "/v1/chat/completions?api-version=2024-06-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream_url);
    remote.clear();
    remote.on("/v1/chat/completions", json_answer(200, with_usage(1, 1)));
    remote.on("/v1//chat/completions", json_answer(200, with_usage(1, 1)));
    auto state = make_state([&](Config& config) { config.server.upstream_url = c.upstream_url; });
    auto reply = call(state, test::request_body("query-model", kPlainMessages), {});
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    EXPECT_EQ(reply->status, 200u);
    ASSERT_EQ(remote.request_count(), 1u);
    EXPECT_EQ(remote.requests()[0].target, c.target);
  }
}

}  // namespace
}  // namespace tollmark
