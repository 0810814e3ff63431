#include "server/chat/stream_road.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat_road_fixture.h"
#include "server/chat/log_text.h"

namespace tollmark {
namespace {

using test::ChatRoadTest;
using test::json_answer;
using test::kLocalModel;
using test::kPlainMessages;
using test::kTrimmedToTwo;
using test::kTwoMessages;
using test::LogCapture;
using test::ResponseEnd;
using test::ScriptedResponse;
using test::StandInService;

std::string usage_line(uint64_t prompt, uint64_t completion) {
  return R"(data: {"choices":[],"usage":{"prompt_tokens":)" + std::to_string(prompt) +
         R"(,"completion_tokens":)" + std::to_string(completion) + "}}\n\n";
}

ScriptedResponse event_stream(unsigned status, std::vector<std::string> chunks,
                              http::Headers extra = {}) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"content-type", "text/event-stream"}};
  for (auto& header : extra) response.headers.push_back(std::move(header));
  for (auto& chunk : chunks) response.chunks.push_back({std::move(chunk)});
  return response;
}

// The body of a streamed chat request with the given model and messages (JSON texts).
std::string request_body(const std::string& model, const std::string& messages,
                         const std::string& more = "") {
  return test::request_body(model, messages, R"(,"stream":true)" + more);
}

class StreamRoadTest : public ChatRoadTest {
 protected:
  Result<http::Response, ProxyError> call(std::shared_ptr<const AppState> state,
                                          const std::string& body,
                                          std::optional<std::string> authorization = {}) {
    auto request = chat_request_from_json(body);
    EXPECT_TRUE(request.ok());
    return loop.run(
        stream_road(std::move(state), std::move(request).value(), std::move(authorization)));
  }

  // Reads a streamed body to its end; gives the bytes and whether it ended normally.
  std::pair<std::string, bool> drain(http::Response& response) {
    std::string data;
    if (!response.stream) {
      ADD_FAILURE() << "not a streamed response";
      return {response.body, false};
    }
    for (;;) {
      http::Chunk chunk = loop.run(response.stream->next());
      if (chunk.kind == http::Chunk::Kind::End) return {data, true};
      if (chunk.kind == http::Chunk::Kind::Error) return {data, false};
      data += chunk.data;
    }
  }
};

const http::Headers kStreamHeaders = {
    {"content-type", "text/event-stream"},
    {"cache-control", "no-cache"},
    {"x-accel-buffering", "no"},
};

TEST_F(StreamRoadTest, ARemoteStreamIsRelayedByteForByteWithItsUsageCounted) {
  const std::string model = "remote-relay-model";
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"Once\"}}]}\n\n";
  remote.on("/v1/chat/completions",
            event_stream(200, {first, usage_line(12, 30), "data: [DONE]\n\n"},
                         {{"x-ratelimit-remaining-requests", "99"},
                          {"x-ratelimit-remaining-requests", "98"},
                          {"x-request-id", "req-1"},
                          {"x-request-limit-x", "bad\x01value"}}));
  auto state = make_state();
  auto reply = call(state, request_body(model, kPlainMessages), "Bearer client-key");
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  http::Response& response = reply.value();
  EXPECT_EQ(response.status, 200u);
  http::Headers expected = kStreamHeaders;
  expected.push_back({"x-ratelimit-remaining-requests", "99"});
  expected.push_back({"x-ratelimit-remaining-requests", "98"});
  ASSERT_EQ(response.headers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(response.headers[i].name, expected[i].name);
    EXPECT_EQ(response.headers[i].value, expected[i].value);
  }
  auto [data, finished] = drain(response);
  EXPECT_TRUE(finished);
  EXPECT_EQ(data, first + usage_line(12, 30) + "data: [DONE]\n\n");

  ASSERT_EQ(remote.request_count(), 1u);
  test::RecordedRequest sent = remote.requests()[0];
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), "Bearer client-key");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header_count("user-agent"), 0u);
  JsonValue body = sent_json(sent);
  EXPECT_EQ(body.as_object().find("model")->as_string(), model);
  EXPECT_EQ(*body.as_object().find("stream_options"),
            JsonValue(JsonObject{{{"include_usage", JsonValue(true)}}}));
  EXPECT_EQ(local.request_count(), 0u);

  Stats stats = stats_of(*state);
  EXPECT_EQ(stats.remote_stream_requests, 1u);
  EXPECT_EQ(stats.llm_stream_requests, 0u);
  EXPECT_EQ(stats.remote_stream_input_tokens, 12u);
  EXPECT_EQ(stats.remote_stream_output_tokens, 30u);
  EXPECT_EQ(stats.per_model.at(model).stream_requests, 1u);
  EXPECT_EQ(stats.per_model.at(model).rate_limits.at("x-ratelimit-remaining-requests"), "98");
  auto logged = logged_with("model=" + model);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Stream complete (model=" + model + " elapsed="));
}

// The client's stream options go out as it sent them, other keys included; only
// an "include_usage" left out is filled in, as for options left out.
TEST_F(StreamRoadTest, StreamOptionsFromTheClientGoOutUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"include_usage":false})", R"({"include_usage":false})"},
      {R"({"include_usage":false,"x":[1]})", R"({"include_usage":false,"x":[1]})"},
      {R"({})", R"({"include_usage":true})"},
      {R"({"include_obfuscation":false})", R"({"include_usage":true,"include_obfuscation":false})"},
  };
  remote.on("/v1/chat/completions", event_stream(200, {"data: [DONE]\n\n"}));
  auto state = make_state();
  for (const auto& [sent, received] : cases) {
    auto reply =
        call(state, request_body("opts-model", kPlainMessages, R"(,"stream_options":)" + sent));
    ASSERT_TRUE(reply.ok()) << sent;
    drain(reply.value());
  }
  ASSERT_EQ(remote.request_count(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_NE(remote.requests()[i].body.find(R"("stream_options":)" + cases[i].second),
              std::string::npos)
        << remote.requests()[i].body;
  }
}

TEST_F(StreamRoadTest, ARemoteAnswerOutside2xxIsRelayedAsAStreamWithoutFallback) {
  struct Case {
    unsigned status;
    std::string status_text;
  };
  for (const Case& c : {Case{429, "429 Too Many Requests"}, Case{400, "400 Bad Request"},
                        Case{430, "430 <unknown status code>"}}) {
    const std::string model = "remote-status-" + std::to_string(c.status);
    const std::string body = R"({"error":"context length exceeded"})";
    remote.clear();
    remote.on("/v1/chat/completions",
              event_stream(c.status, {body}, {{"x-ratelimit-reset", "7s"}}));
    auto state = make_state();
    auto reply = call(state, request_body(model, kPlainMessages));
    ASSERT_TRUE(reply.ok());
    http::Response& response = reply.value();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers[0].value, "text/event-stream");
    EXPECT_EQ(response.headers.back().name, "x-ratelimit-reset");
    EXPECT_EQ(drain(response).first, body);
    EXPECT_EQ(stats_of(*state).per_model.at(model).rate_limits.at("x-ratelimit-reset"), "7s");
    auto logged = logged_with("model=" + model + " ");
    ASSERT_GE(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Stream upstream returned non-2xx: " + c.status_text + " (model=" + model +
                             " local=false)");
  }
  EXPECT_EQ(local.request_count(), 0u);
}

TEST_F(StreamRoadTest, ARequestNamingTheLocalModelGoesThereWithoutCredentials) {
  local.on("/v1/chat/completions",
           event_stream(200, {usage_line(5, 7), "data: [DONE]\n\n"}, {{"x-ratelimit-local", "1"}}));
  auto state = make_state([](Config& c) {
    c.upstreams.push_back({"up", "http://127.0.0.1:9/v1", "key", "agent/1", {kLocalModel}});
  });
  auto reply = call(state, request_body(kLocalModel, kTwoMessages), "Bearer client-key");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().headers.back().name, "x-ratelimit-local");
  EXPECT_TRUE(drain(reply.value()).second);
  ASSERT_EQ(local.request_count(), 1u);
  test::RecordedRequest sent = local.requests()[0];
  EXPECT_EQ(sent.header_count("authorization"), 0u);
  EXPECT_EQ(sent.header_count("user-agent"), 0u);
  JsonValue body = sent_json(sent);
  EXPECT_EQ(body.as_object().find("messages")->as_array().size(), 2u);
  Stats stats = stats_of(*state);
  EXPECT_EQ(stats.llm_stream_requests, 1u);
  EXPECT_EQ(stats.remote_stream_requests, 0u);
  EXPECT_EQ(stats.llm_stream_input_tokens, 5u);
  EXPECT_EQ(stats.llm_stream_output_tokens, 7u);
  EXPECT_EQ(stats.per_model.at(kLocalModel).stream_requests, 1u);
  // The local model's rate-limit headers are copied but not recorded.
  EXPECT_TRUE(stats.per_model.at(kLocalModel).rate_limits.empty());
  EXPECT_TRUE(LogCapture::instance()
                  .lines_with("Fast routing: intent=META conf=0.90 \u2192 local "
                              "LLM, messages 2/2")
                  .empty());
}

TEST_F(StreamRoadTest, FastRoutingSendsTheTrimmedRequestToTheLocalModel) {
  const std::string model = "fast-client-model";
  local.on("/v1/chat/completions", event_stream(500, {"data: oops\n\n"}));
  auto state = make_state();
  auto reply = call(state, request_body(model, kTrimmedToTwo, R"(,"temperature":0.5,"x_key":[1])"));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().status, 500u);
  EXPECT_EQ(reply.value().headers[0].value, "text/event-stream");
  EXPECT_EQ(drain(reply.value()).first, "data: oops\n\n");
  ASSERT_EQ(local.request_count(), 1u);
  JsonValue body = sent_json(local.requests()[0]);
  const JsonObject& sent = body.as_object();
  EXPECT_EQ(sent.find("model")->as_string(), kLocalModel);
  EXPECT_EQ(sent.find("messages")->as_array().size(), 2u);
  EXPECT_EQ(*sent.find("x_key"), JsonValue(JsonArray{JsonValue(1)}));
  EXPECT_EQ(remote.request_count(), 0u);
  EXPECT_EQ(stats_of(*state).llm_stream_requests, 1u);
  EXPECT_EQ(stats_of(*state).per_model.count(model), 0u);
  auto logged = logged_with("messages 2/4");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "Fast routing: intent=META conf=0.90 \u2192 local LLM, messages 2/4");
  auto named = logged_with("model=" + model + " ");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], "Stream upstream returned non-2xx: 500 Internal Server Error (model=" +
                          model + " local=true)");
}

TEST_F(StreamRoadTest, FastRoutingThatLeavesNothingSendsTheClientsRequestToTheRemote) {
  const std::string model = "fast-nothing-model";
  remote.on("/v1/chat/completions", event_stream(200, {"data: [DONE]\n\n"}));
  auto state = make_state([](Config& c) { c.llm.max_context = 100; });
  const std::string messages =
      R"([{"role":"user","content":"who are you? )" + std::string(500, 'x') + R"("}])";
  auto reply = call(state, request_body(model, messages));
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(drain(reply.value()).second);
  EXPECT_EQ(local.request_count(), 0u);
  ASSERT_EQ(remote.request_count(), 1u);
  EXPECT_EQ(sent_json(remote.requests()[0]).as_object().find("model")->as_string(), model);
  EXPECT_EQ(stats_of(*state).remote_stream_requests, 1u);
  EXPECT_EQ(stats_of(*state).llm_stream_requests, 0u);
  EXPECT_EQ(logged_with("all 1 messages exceed"),
            std::vector<std::string>{"Fast routing: intent=META conf=0.90 \u2014 all 1 messages "
                                     "exceed local budget, falling back to remote"});
}

TEST_F(StreamRoadTest, AFallbackAfterFastRoutingSendsTheClientsWholeRequest) {
  struct Case {
    const char* name;
    bool local_reachable;  // else the failed-send fallback
  };
  const std::vector<Case> cases = {{"context overflow", true}, {"failed send", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = std::string("fast-fallback-") + (c.local_reachable ? "400" : "down");
    local.clear();
    remote.clear();
    local.on("/v1/chat/completions", json_answer(400, R"({"error":"context length exceeded"})"));
    remote.on("/v1/chat/completions", event_stream(200, {"data: [DONE]\n\n"}));
    auto state = make_state([&](Config& config) {
      if (!c.local_reachable)
        config.llm.endpoint = "http://127.0.0.1:" + std::to_string(http::closed_port()) + "/v1/x";
    });
    auto reply =
        call(state, request_body(model, kTrimmedToTwo, R"(,"temperature":0.5,"x_key":[1])"));
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    EXPECT_EQ(reply.value().status, 200u);
    EXPECT_TRUE(drain(reply.value()).second);

    if (c.local_reachable) {
      ASSERT_EQ(local.request_count(), 1u);
      EXPECT_EQ(sent_json(local.requests()[0]).as_object().find("messages")->as_array().size(), 2u);
    }
    ASSERT_EQ(remote.request_count(), 1u);
    JsonValue body = sent_json(remote.requests()[0]);
    const JsonObject& sent = body.as_object();
    EXPECT_EQ(sent.find("model")->as_string(), model);
    EXPECT_EQ(sent.find("messages")->as_array().size(), 4u);
    EXPECT_EQ(*sent.find("x_key"), JsonValue(JsonArray{JsonValue(1)}));
    EXPECT_EQ(*sent.find("stream_options"),
              JsonValue(JsonObject{{{"include_usage", JsonValue(true)}}}));
    EXPECT_EQ(stats_of(*state).llm_stream_requests, 1u);
    EXPECT_EQ(stats_of(*state).remote_stream_requests, 0u);
  }
}

TEST_F(StreamRoadTest, ALocal400WithoutTheContextWordsIsAnsweredAsJson) {
  const std::string model = "local-400-plain";
  // Capitals do not match, and bytes that are not UTF-8 reach the client unchanged.
  const std::string body = "{\"error\":\"CONTEXT too long \xff\xfe\"}";
  local.on("/v1/chat/completions", json_answer(400, body));
  auto state = make_state([&](Config& c) { c.llm.model = model; });
  auto reply = call(state, request_body(model, kPlainMessages));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().status, 400u);
  EXPECT_FALSE(reply.value().stream);
  EXPECT_EQ(reply.value().body, body);
  ASSERT_EQ(reply.value().headers.size(), 1u);
  EXPECT_EQ(reply.value().headers[0].value, "application/json");
  EXPECT_EQ(remote.request_count(), 0u);
  EXPECT_EQ(logged_with("model=" + model + ")"),
            std::vector<std::string>{"Local LLM 400 (model=" + model +
                                     "): {\"error\":\"CONTEXT too long \uFFFD\uFFFD\"}"});
}

struct OverflowCase {
  const char* name;
  std::optional<std::string> api_key;
  std::optional<std::string> client_authorization;
  std::string auth_source;
  std::optional<std::string> sent_authorization;
  // Written into the upstream's url; it never reaches a log line. (Without a
  // credential of its own, the HTTP client would send it as basic credentials.)
  std::string userinfo;
};

TEST_F(StreamRoadTest, ALocal400AboutTheContextFallsBackToTheRemoteWithTheClientsRequest) {
  const std::vector<OverflowCase> cases = {
      {"key", "up-key", "Bearer client", "upstream-config", "Bearer up-key", "user:pw@"},
      {"client", std::nullopt, "Bearer client", "client-passthrough", "Bearer client", "user:pw@"},
      {"none", std::nullopt, std::nullopt, "none", std::nullopt, ""},
  };
  const std::size_t earlier = logged_with("Fallback to remote succeeded: status=200 OK").size();
  std::size_t successes = earlier;
  for (const OverflowCase& c : cases) {
    const std::string model = std::string("overflow-") + c.name;
    local.clear();
    remote.clear();
    local.on("/v1/chat/completions",
             json_answer(400, R"({"error":"prompt is longer than the contextual window"})"));
    remote.on("/v1/chat/completions",
              event_stream(200, {usage_line(40, 2)}, {{"x-ratelimit-limit", "5"}}));
    auto state = make_state([&](Config& config) {
      config.upstreams.push_back(
          {"up",
           "http://" + c.userinfo + "127.0.0.1:" + std::to_string(remote.port()) + "/v1",
           c.api_key,
           std::nullopt,
           {model}});
      config.routing.fast_local_intents = {"meta"};
    });
    auto reply = call(state, request_body(model, kTwoMessages), c.client_authorization);
    ASSERT_TRUE(reply.ok()) << c.name;
    EXPECT_EQ(reply.value().status, 200u);
    EXPECT_EQ(reply.value().headers.back().name, "x-ratelimit-limit");
    EXPECT_TRUE(drain(reply.value()).second);

    ASSERT_EQ(local.request_count(), 1u);
    EXPECT_EQ(sent_json(local.requests()[0]).as_object().find("model")->as_string(), kLocalModel);
    ASSERT_EQ(remote.request_count(), 1u) << c.name;
    test::RecordedRequest sent = remote.requests()[0];
    EXPECT_EQ(sent.header("authorization"), c.sent_authorization) << c.name;
    JsonValue body = sent_json(sent);
    EXPECT_EQ(body.as_object().find("model")->as_string(), model);
    EXPECT_EQ(body.as_object().find("messages")->as_array().size(), 2u);
    EXPECT_EQ(*body.as_object().find("stream_options"),
              JsonValue(JsonObject{{{"include_usage", JsonValue(true)}}}));

    Stats stats = stats_of(*state);
    EXPECT_EQ(stats.llm_stream_requests, 1u);
    EXPECT_EQ(stats.remote_stream_requests, 0u);
    EXPECT_EQ(stats.remote_stream_input_tokens, 40u);
    EXPECT_EQ(stats.per_model.at(model).input_tokens, 40u);
    EXPECT_EQ(stats.per_model.at(model).rate_limits.at("x-ratelimit-limit"), "5");

    const std::string url =
        "http://127.0.0.1:" + std::to_string(remote.port()) + "/v1/chat/completions";
    std::vector<std::string> expected = {
        "Local LLM 400 (model=" + model +
            "): {\"error\":\"prompt is longer than the contextual window\"}",
        "Context overflow \u2014 falling back to remote for model=" + model,
        "Fallback request: url=" + url + " model=" + model + " auth_source=" + c.auth_source,
    };
    std::vector<std::string> logged = logged_with("model=" + model);
    ASSERT_EQ(logged.size(), 4u) << c.name;
    logged.pop_back();
    EXPECT_EQ(logged, expected) << c.name;
    EXPECT_TRUE(logged_with("model=" + model + " elapsed=").at(0).starts_with("Stream complete"));
    successes += 1;
    EXPECT_EQ(logged_with("Fallback to remote succeeded: status=200 OK").size(), successes);
    EXPECT_TRUE(logged_with("user:pw").empty());
  }
}

TEST_F(StreamRoadTest, AFailedContextOverflowFallbackAnswersWithTheUpstreamsBodyAsJson) {
  const std::string model = "overflow-refused";
  local.on("/v1/chat/completions", json_answer(400, R"({"error":"maximum exceeded"})"));
  const std::string refusal = "{\"error\":\"bad key \xc3\"}";
  remote.on("/v1/chat/completions", json_answer(401, refusal));
  remote.requests();
  auto state = make_state([&](Config& c) { c.llm.model = model; });
  auto reply = call(state, request_body(model, kPlainMessages));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().status, 401u);
  EXPECT_FALSE(reply.value().stream);
  EXPECT_EQ(reply.value().body, refusal);
  ASSERT_EQ(reply.value().headers.size(), 1u);
  EXPECT_EQ(reply.value().headers[0].value, "application/json");
  EXPECT_TRUE(stats_of(*state).per_model.at(model).rate_limits.empty());
  EXPECT_EQ(logged_with("status=401 Unauthorized body="),
            std::vector<std::string>{
                "Fallback to remote failed: status=401 Unauthorized body={\"error\":\"bad key "
                "\uFFFD\"}"});
}

TEST_F(StreamRoadTest, TheFallbackRequestLineShowsTheUrlWithoutUserInformationOrQuery) {
  const std::string model = "overflow-credential-url";
  local.on("/v1/chat/completions", json_answer(400, "exceed"));
  const std::string port = std::to_string(http::closed_port());
  auto state = make_state([&](Config& c) {
    c.llm.model = model;
    c.server.upstream_url = "http://user:PASSW0RD@127.0.0.1:" + port + "/v1?api-key=QUERYKEY";
  });
  auto reply = call(state, request_body(model, kPlainMessages));
  ASSERT_FALSE(reply.ok());
  auto logged = logged_with("model=" + model);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[2], "Fallback request: url=http://127.0.0.1:" + port +
                           "/v1/chat/completions model=" + model + " auth_source=none");
  EXPECT_TRUE(logged_with("PASSW0RD").empty());
  EXPECT_TRUE(logged_with("QUERYKEY").empty());
}

TEST_F(StreamRoadTest, AHugeModelNameAndAHugeErrorBodyGiveBoundedLogLines) {
  // DEL bytes are escaped to six bytes each: the cut comes before the escapes.
  const std::string model = "huge-logged-model-" + std::string(1 << 20, '\x7f');
  const std::string body = R"({"error":")" + std::string(1 << 20, 'z') + R"("})";
  local.on("/v1/chat/completions", json_answer(400, body));
  auto state = make_state([&](Config& c) { c.llm.model = model; });
  auto reply = call(state, request_body(model, kPlainMessages));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().body, body);  // the client gets the body whole

  std::string shown_model = "huge-logged-model-";
  for (std::size_t i = shown_model.size(); i < kLogNameLimit; ++i) shown_model += "\\u{7f}";
  shown_model += "\u2026[" + std::to_string(model.size() - kLogNameLimit) + " more bytes]";
  const std::string shown_body = body.substr(0, kLogTextLimit) + "\u2026[" +
                                 std::to_string(body.size() - kLogTextLimit) + " more bytes]";
  EXPECT_EQ(logged_with("model=huge-logged-model-"),
            std::vector<std::string>{"Local LLM 400 (model=" + shown_model + "): " + shown_body});
}

TEST_F(StreamRoadTest, AContextOverflowFallbackThatCannotBeSentIsA502) {
  const std::string model = "overflow-unsent";
  local.on("/v1/chat/completions", json_answer(400, "exceed"));
  auto state = make_state([&](Config& c) {
    c.llm.model = model;
    c.server.upstream_url = "http://127.0.0.1:" + std::to_string(http::closed_port()) + "/v1";
  });
  auto reply = call(state, request_body(model, kPlainMessages));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().status(), 502u);
  EXPECT_TRUE(reply.error().display().starts_with("Upstream error: Fallback to remote failed: "))
      << reply.error().display();
  auto logged = logged_with("model=" + model);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_TRUE(logged[2].starts_with("Fallback request: url=")) << logged[2];
}

TEST_F(StreamRoadTest, ALocalModelThatCannotBeReachedFallsBackToTheRemote) {
  const std::string model = "unreachable-local";
  remote.on("/v1/chat/completions",
            event_stream(401, {"data: {\"error\":\"no\"}\n\n"}, {{"x-ratelimit-a", "1"}}));
  auto state = make_state([&](Config& c) {
    c.llm.endpoint = "http://127.0.0.1:" + std::to_string(http::closed_port()) + "/v1/x";
  });
  auto reply = call(state, request_body(model, kTwoMessages), "Bearer c");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().status, 401u);
  EXPECT_EQ(reply.value().headers[0].value, "text/event-stream");
  EXPECT_EQ(drain(reply.value()).first, "data: {\"error\":\"no\"}\n\n");
  ASSERT_EQ(remote.request_count(), 1u);
  JsonValue body = sent_json(remote.requests()[0]);
  EXPECT_EQ(body.as_object().find("model")->as_string(), model);
  EXPECT_EQ(remote.requests()[0].header("authorization"), "Bearer c");
  Stats stats = stats_of(*state);
  EXPECT_EQ(stats.llm_stream_requests, 1u);
  EXPECT_EQ(stats.remote_stream_requests, 0u);
  EXPECT_EQ(stats.per_model.at(model).rate_limits.at("x-ratelimit-a"), "1");
  auto logged = logged_with("model=" + model);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("Local LLM stream failed (model=" + model + " elapsed="))
      << logged[0];
  EXPECT_NE(logged[0].find("s connect=true timeout=false): "), std::string::npos) << logged[0];
  EXPECT_TRUE(logged[0].ends_with(" \u2014 falling back to remote")) << logged[0];
  EXPECT_TRUE(logged[1].starts_with("Stream complete (model=" + model + " ")) << logged[1];
}

TEST_F(StreamRoadTest, WhenTheFailedSendFallbackCannotBeSentEitherTheClientGetsItsOwnText) {
  const std::string model = "both-unreachable";
  const unsigned short remote_port = http::closed_port();
  auto state = make_state([&](Config& c) {
    c.llm.model = model;
    c.llm.endpoint = "http://127.0.0.1:" + std::to_string(http::closed_port()) + "/v1/x";
    c.server.upstream_url = "http://127.0.0.1:" + std::to_string(remote_port) + "/v1";
  });
  auto reply = call(state, request_body(model, kPlainMessages));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().status(), 502u);
  EXPECT_TRUE(
      reply.error().display().starts_with("Upstream error: Fallback to remote stream failed: "))
      << reply.error().display();
  EXPECT_EQ(logged_with("model=" + model).size(), 1u);
  // Neither fallback starts the probe: nothing is probed on the upstream's port.
  const std::string address = "TCP probe 127.0.0.1:" + std::to_string(remote_port) + " ";
  EXPECT_FALSE(StandInService::wait_until([&] { return !logged_with(address).empty(); },
                                          std::chrono::milliseconds(300)));
}

TEST_F(StreamRoadTest, ARemoteThatCannotBeReachedIsA502AndStartsTheProbe) {
  const std::string model = "unreachable-remote";
  const unsigned short port = http::closed_port();
  auto state = make_state([&](Config& c) {
    c.upstreams.push_back({"up",
                           "http://user:secret@127.0.0.1:" + std::to_string(port) + "/v1",
                           std::nullopt,
                           std::nullopt,
                           {model}});
  });
  auto reply = call(state, request_body(model, R"([{"role":"user","content":"héllo"}])"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().status(), 502u);
  EXPECT_TRUE(reply.error().display().starts_with("Upstream error: Failed to call upstream: "))
      << reply.error().display();
  EXPECT_EQ(stats_of(*state).remote_stream_requests, 1u);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> probe;
  EXPECT_TRUE(StandInService::wait_until([&] {
    probe = logged_with("TCP probe " + address + " ");
    return !probe.empty();
  }));
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0],
            "TCP probe " + address + " \u2192 unreachable: Connection refused (os error 111)");
  auto logged = logged_with("model=" + model);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Stream connect failed (model=" + model + " elapsed="))
      << logged[0];
  EXPECT_NE(logged[0].find("s body_bytes=~6 connect=true timeout=false body=false decode=false): "),
            std::string::npos)
      << logged[0];
  EXPECT_NE(logged[0].find(" | debug: "), std::string::npos) << logged[0];
  EXPECT_TRUE(logged_with("secret").empty());
}

}  // namespace
}  // namespace tollmark
