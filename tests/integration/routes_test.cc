// The routes of the real binary over HTTP/1.1 and over HTTP/2 with prior
// knowledge: the three documents, the cross-origin layer and the 404.

#include <gtest/gtest.h>

#include "harness.h"

namespace tollmark::test {
namespace {

constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";

constexpr const char* kHealth = R"({"service":"tollmark","status":"healthy","version":"0.1.0"})";

constexpr const char* kModels =
    R"({"data":[{"created":1700000000,"id":"local-model","object":"model",)"
    R"("owned_by":"tollmark-local"},{"created":1700000000,"id":"gpt-x","object":"model",)"
    R"("owned_by":"first"},{"created":1700000000,"id":"claude-y","object":"model",)"
    R"("owned_by":"second"}],"object":"list"})";

constexpr const char* kStats =
    R"({"image_pipeline_enabled":false,)"
    R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
    R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
    R"("local":{"input_tokens_estimated":0,"requests":0},)"
    R"("local_llm":"http://127.0.0.1:9/v1/chat/completions","per_model":{},)"
    R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
    R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,)"
    R"("stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
    R"("requests_processed":0,"tool_execution_enabled":true,)"
    R"("upstream":"https://default.example/v1",)"
    R"("upstreams":[{"has_api_key":true,"models":["gpt-x","local-model"],"name":"first",)"
    R"("url":"https://first.example/v1","user_agent":"agent/2"},)"
    R"({"has_api_key":false,"models":["claude-y"],"name":"second",)"
    R"("url":"https://second.example/v1","user_agent":null}]})";

// One proxy for the whole suite.
class Routes : public ::testing::TestWithParam<Protocol> {
 protected:
  static void SetUpTestSuite() {
    cwd_ = new TempDir;
    port_ = free_port();
    cwd_->write("tollmark.yaml",
                config_text(port_,
                            "  upstream_url: \"https://default.example/v1\"\n"
                            "llm:\n  endpoint: \"http://127.0.0.1:9/v1/chat/completions\"\n"
                            "  model: \"local-model\"\n"
                            "image_pipeline:\n  enabled: false\n"
                            "upstreams:\n"
                            "  - name: \"first\"\n    url: \"https://first.example/v1\"\n"
                            "    api_key: \"sk-first\"\n    user_agent: \"agent/2\"\n"
                            "    models: [\"gpt-x\", \"local-model\"]\n"
                            "  - name: \"second\"\n    url: \"https://second.example/v1\"\n"
                            "    models: [\"claude-y\"]\n"));
    proxy_ = new Process({.cwd = cwd_->path()}, cwd_->path());
    serving_ = wait_until_serving(port_);
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete cwd_;
  }
  void SetUp() override { ASSERT_TRUE(serving_) << proxy_->err(); }

  HttpAnswer call(const std::string& method, const std::string& path,
                  const std::optional<std::string>& body = std::nullopt,
                  const std::vector<std::string>& headers = {}) {
    HttpAnswer answer = fetch(GetParam(), method,
                              "http://127.0.0.1:" + std::to_string(port_) + path, headers, body);
    EXPECT_EQ(answer.error, "") << method << " " << path;
    EXPECT_EQ(answer.http_version, GetParam() == Protocol::Http1 ? 11 : 2);
    return answer;
  }

  static void expect_cross_origin(const HttpAnswer& answer) {
    EXPECT_EQ(answer.values("access-control-allow-origin"), std::vector<std::string>{"*"});
    EXPECT_EQ(answer.values("vary"), std::vector<std::string>{kVary});
  }

  static TempDir* cwd_;
  static Process* proxy_;
  static unsigned short port_;
  static bool serving_;
};

TempDir* Routes::cwd_ = nullptr;
Process* Routes::proxy_ = nullptr;
unsigned short Routes::port_ = 0;
bool Routes::serving_ = false;

TEST_P(Routes, HealthModelsAndStatsAnswerTheirDocuments) {
  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {{"/health", kHealth}, {"/v1/models", kModels}, {"/stats", kStats}};
  for (const Case& c : cases) {
    HttpAnswer answer = call("GET", c.path);
    EXPECT_EQ(answer.status, 200) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
    EXPECT_EQ(answer.header("content-type"), "application/json") << c.path;
    expect_cross_origin(answer);
    EXPECT_EQ(answer.header("access-control-allow-methods"), std::nullopt);
  }
}

TEST_P(Routes, EveryOtherMethodGetsTheSameDocument) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"DELETE", "/health", kHealth}, {"POST", "/health", kHealth},
      {"PUT", "/v1/models", kModels}, {"PATCH", "/v1/models", kModels},
      {"POST", "/stats", kStats},     {"PUT", "/stats", kStats},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = call(c.method, c.path, std::string(R"({"ignored":true})"),
                             {"content-type: application/json"});
    EXPECT_EQ(answer.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(answer.body, c.body) << c.method << " " << c.path;
    expect_cross_origin(answer);
  }
}

TEST_P(Routes, OptionsOnAnyPathIsAnsweredByTheCrossOriginLayer) {
  for (const char* path : {"/health", "/v1/chat/completions", "/stats", "/no/such/path"}) {
    HttpAnswer answer =
        call("OPTIONS", path, std::nullopt,
             {"origin: http://tool.example", "access-control-request-method: POST"});
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.body, "") << path;
    EXPECT_EQ(answer.header("access-control-allow-origin"), "*") << path;
    EXPECT_EQ(answer.header("access-control-allow-methods"), "GET,POST,OPTIONS") << path;
    EXPECT_EQ(answer.header("access-control-allow-headers"), "*") << path;
    EXPECT_EQ(answer.header("vary"), kVary) << path;
    EXPECT_EQ(answer.header("access-control-allow-credentials"), std::nullopt);
    EXPECT_EQ(answer.header("access-control-max-age"), std::nullopt);
  }
}

TEST_P(Routes, UnknownPathsGetAnEmpty404WithTheCrossOriginHeaders) {
  for (const char* path : {"/", "/nowhere", "/health/", "/Health", "/v1/models/x"}) {
    HttpAnswer answer = call("GET", path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body, "") << path;
    expect_cross_origin(answer);
  }
}

TEST_P(Routes, AQueryDoesNotChangeTheRoute) {
  HttpAnswer answer = call("GET", "/health?probe=1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kHealth);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, Routes,
                         ::testing::Values(Protocol::Http1, Protocol::Http2PriorKnowledge),
                         protocol_test_name);

}  // namespace
}  // namespace tollmark::test
