/*
 * Checks the informational routes and the router as a whole: the models list built from the local
 * model and the configured upstreams, the fixed health document, the stats document with its sums
 * and hidden keys, and the cross-origin layer that answers OPTIONS and wraps responses. RouterTest
 * creates an AppState, clones it and hands the clone to build_router, then runs each request as a
 * coroutine on its own io_context. Keeping the original lets a test confirm that the clone shares
 * counters with it. The last tests check the timeouts given to the shared and local-model HTTP
 * clients, including saturation of huge configured values.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>
#include <string>

#include "json/json_writer.h"
#include "platform/duration.h"
#include "server/app_state.h"
#include "server/chat/chat_route.h"
#include "server/info_routes.h"
#include "server/router.h"
#include "server/stats_route.h"

namespace tollmark {
namespace {

// The URL is derived from the name so that stats output can be predicted; the key and the agent
// stay unset unless they are given.
UpstreamConfig upstream(std::string name, std::vector<std::string> models,
                        std::optional<std::string> key = std::nullopt,
                        std::optional<std::string> agent = std::nullopt) {
  UpstreamConfig u;
  u.name = std::move(name);
  u.url = "https://" + u.name + ".example/v1";
  u.models = std::move(models);
  u.api_key = std::move(key);
  u.user_agent = std::move(agent);
  return u;
}

// Walks the data array of the models document, returning the ids and appending each owned_by to
// *owners in the same order. It relies on every entry having both keys.
std::vector<std::string> model_ids(const Config& config, std::vector<std::string>* owners) {
  std::vector<std::string> ids;
  JsonValue document = models_json(config);
  for (const JsonValue& entry : document.as_object().find("data")->as_array()) {
    ids.push_back(entry.as_object().find("id")->as_string());
    owners->push_back(entry.as_object().find("owned_by")->as_string());
  }
  return ids;
}

// The local model comes first, owned by tollmark-local, followed by each upstream's models in
// configuration order. A name already listed, the local one included, is skipped and keeps its
// first owner. Names are compared exactly, so M and m are both listed.
TEST(ModelList, LocalModelFirstThenEachUpstreamNameOnce) {
  struct Case {
    const char* what;
    std::vector<UpstreamConfig> upstreams;
    std::vector<std::string> ids;
    std::vector<std::string> owners;
  };
  // The default local model name is used so that the rows follow whatever Config provides.
  const std::string local = Config{}.llm.model;
  const Case cases[] = {
      {"no upstreams", {}, {local}, {"tollmark-local"}},
      {"in configuration order",
       {upstream("a", {"m2", "m1"}), upstream("b", {"m3"})},
       {local, "m2", "m1", "m3"},
       {"tollmark-local", "a", "a", "b"}},
      {"an upstream listing the local model adds nothing",
       {upstream("a", {local, "m"})},
       {local, "m"},
       {"tollmark-local", "a"}},
      {"a name in two upstreams belongs to the first",
       {upstream("a", {"m"}), upstream("b", {"m", "n"})},
       {local, "m", "n"},
       {"tollmark-local", "a", "b"}},
      {"a name twice in one upstream",
       {upstream("a", {"m", "m"})},
       {local, "m"},
       {"tollmark-local", "a"}},
      {"names differing in case",
       {upstream("a", {"M", "m"})},
       {local, "M", "m"},
       {"tollmark-local", "a", "a"}},
      {"an empty model list", {upstream("a", {})}, {local}, {"tollmark-local"}},
  };
  for (const Case& c : cases) {
    Config config;
    config.upstreams = c.upstreams;
    std::vector<std::string> owners;
    EXPECT_EQ(model_ids(config, &owners), c.ids) << c.what;
    EXPECT_EQ(owners, c.owners) << c.what;
  }
}

// Each object's keys come out in byte order with no whitespace, and created carries the same fixed
// number for every entry.
TEST(ModelList, EntriesAreWrittenCompactWithTheirKeysInByteOrder) {
  Config config;
  config.llm.model = "local-m";
  config.upstreams = {upstream("up", {"remote-m"})};
  EXPECT_EQ(to_json(models_json(config)),
            R"({"data":[{"created":1700000000,"id":"local-m","object":"model",)"
            R"("owned_by":"tollmark-local"},{"created":1700000000,"id":"remote-m",)"
            R"("object":"model","owned_by":"up"}],"object":"list"})");
}

// The body is constant, so it can be compared byte for byte. content-type is the only header
// health sets itself; the router adds the cross-origin headers.
TEST(Health, AnswersTheFixedDocument) {
  http::Response response = health();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"service":"tollmark","status":"healthy","version":"0.1.0"})");
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].name, "content-type");
  EXPECT_EQ(response.headers[0].value, "application/json");
}

// With every counter at zero, each total is 0 and per_model is empty. Each upstream reports
// has_api_key, which is true even for an empty key, and shows user_agent as null when it is unset.
TEST(StatsDocument, RightAfterStartEveryCounterIsZero) {
  Config config;
  config.llm.endpoint = "http://localhost:8081/v1/chat/completions";
  config.upstreams = {upstream("keyed", {"a", "b"}, "", "agent/1"),
                      upstream("open", {}, std::nullopt, std::nullopt)};
  EXPECT_EQ(
      to_json(stats_json(0, Stats{}, config)),
      R"({"image_pipeline_enabled":true,)"
      R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
      R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
      R"("local":{"input_tokens_estimated":0,"requests":0},)"
      R"("local_llm":"http://localhost:8081/v1/chat/completions","per_model":{},)"
      R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
      R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,)"
      R"("stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
      R"("requests_processed":0,"tool_execution_enabled":true,)"
      R"("upstream":"https://api.openai.com/v1",)"
      R"("upstreams":[{"has_api_key":true,"models":["a","b"],"name":"keyed",)"
      R"("url":"https://keyed.example/v1","user_agent":"agent/1"},)"
      R"({"has_api_key":false,"models":[],"name":"open","url":"https://open.example/v1",)"
      R"("user_agent":null}]})");
}

// Stream tokens are set directly rather than through a record call. The remote totals add plain
// and stream figures: input 10 + 7 = 17, output 5 + 3 = 8, total 25. The llm total is 1 + 2 + 4 +
// 8 = 15. per_model keys sort by byte, so M comes before b-local and m.
TEST(StatsDocument, SumsTheGroupsAndListsModelsInByteOrder) {
  Config config;
  config.image_pipeline.enabled = false;
  Stats stats;
  stats.record_remote_request("m", 10, 5);
  stats.remote_stream_input_tokens = 7;  // as the usage scanner adds them
  stats.remote_stream_output_tokens = 3;
  stats.record_llm_request("b-local", 1, 2);
  stats.llm_stream_input_tokens = 4;
  stats.llm_stream_output_tokens = 8;
  stats.stream_mid_errors = 2;
  // Rate-limit headers are stored per model and appear under that model's rate_limits.
  stats.record_rate_limits("m", http::Headers{{"x-ratelimit-remaining", "9"}});
  stats.record_remote_stream("M");

  JsonValue document = stats_json(42, stats, config);
  const JsonObject& top = document.as_object();
  EXPECT_EQ(top.find("requests_processed")->as_unsigned(), 42u);
  EXPECT_FALSE(top.find("image_pipeline_enabled")->as_bool());
  EXPECT_EQ(to_json(*top.find("remote")),
            R"({"bypass_requests":0,"input_tokens":10,"output_tokens":5,"requests":1,)"
            R"("stream_input_tokens":7,"stream_mid_errors":2,"stream_output_tokens":3,)"
            R"("stream_requests":1,"total_input_tokens":17,"total_output_tokens":8,)"
            R"("total_tokens":25})");
  EXPECT_EQ(top.find("llm")->as_object().find("total_tokens")->as_unsigned(), 15u);
  EXPECT_EQ(to_json(*top.find("per_model")),
            R"({"M":{"input_tokens":0,"output_tokens":0,"rate_limits":{},"requests":0,)"
            R"("stream_requests":1,"total_tokens":0},)"
            R"("b-local":{"input_tokens":1,"output_tokens":2,"rate_limits":{},"requests":1,)"
            R"("stream_requests":0,"total_tokens":3},)"
            R"("m":{"input_tokens":10,"output_tokens":5,)"
            R"("rate_limits":{"x-ratelimit-remaining":"9"},"requests":1,"stream_requests":0,)"
            R"("total_tokens":15}})");
}

// has_api_key is the only sign that a key exists; the key text must appear nowhere in the body.
TEST(StatsDocument, NeverShowsAnUpstreamKey) {
  Config config;
  config.upstreams = {upstream("u", {"m"}, "sk-secret-123")};
  std::string body = to_json(stats_json(0, Stats{}, config));
  EXPECT_EQ(body.find("sk-secret-123"), std::string::npos);
  EXPECT_NE(body.find(R"("has_api_key":true)"), std::string::npos);
}

// The router, called as the HTTP server calls it.
class RouterTest : public ::testing::Test {
 protected:
  // The router gets the clone while the test keeps the original, so counter updates made through
  // original_ can be looked for in the router's answers.
  RouterTest() {
    auto created = AppState::create(Config{}, io_);
    EXPECT_TRUE(created.ok());
    auto copy = created->clone();
    EXPECT_TRUE(copy.ok());
    original_ = std::make_unique<AppState>(std::move(*created));
    router_ = build_router(std::make_shared<const AppState>(std::move(*copy)), chat_route);
  }

  // Runs the router coroutine to completion on io_. restart is needed because a context whose run
  // has finished stays stopped, and future.get returns the result or rethrows the coroutine's
  // exception. Only method, target and path are set; headers and body stay empty.
  std::optional<http::Response> call(std::string method, std::string path) {
    http::Request request;
    request.method = std::move(method);
    request.target = path;
    request.path = std::move(path);
    auto future = boost::asio::co_spawn(io_, router_(request), boost::asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

  // Returns the value of the first header whose name matches exactly, case included, or nullopt
  // when there is none.
  static std::optional<std::string> header(const http::Response& r, const std::string& name) {
    for (const auto& h : r.headers)
      if (h.name == name) return h.value;
    return std::nullopt;
  }

  boost::asio::io_context io_;
  std::unique_ptr<AppState> original_;
  http::Handler router_;
};

// The vary value that every answer in these tests is expected to carry.
constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";

// OPTIONS gets 200, an empty body and the preflight headers on every path, including paths with no
// route, and it carries no content-type.
TEST_F(RouterTest, OptionsIsAnsweredByTheCrossOriginLayerOnEveryPath) {
  for (const char* path : {"/health", "/v1/chat/completions", "/stats", "/nowhere", "/"}) {
    auto response = call("OPTIONS", path);
    ASSERT_TRUE(response.has_value()) << path;
    EXPECT_EQ(response->status, 200u) << path;
    EXPECT_EQ(response->body, "") << path;
    EXPECT_EQ(header(*response, "access-control-allow-origin"), "*");
    EXPECT_EQ(header(*response, "access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(header(*response, "access-control-allow-headers"), "*");
    EXPECT_EQ(header(*response, "vary"), kVary);
    EXPECT_EQ(header(*response, "content-type"), std::nullopt) << path;
  }
}

// Routes do not check the method: every verb, HEAD included, gets the same 200 JSON answer. It
// carries allow-origin and vary but not the preflight allow-methods header.
TEST_F(RouterTest, RoutesAnswerEveryMethodWithTheCrossOriginHeaders) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"}) {
    for (const char* path : {"/health", "/v1/models", "/stats"}) {
      auto response = call(method, path);
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->status, 200u) << method << " " << path;
      EXPECT_EQ(header(*response, "content-type"), "application/json");
      EXPECT_EQ(header(*response, "access-control-allow-origin"), "*");
      EXPECT_EQ(header(*response, "vary"), kVary);
      EXPECT_EQ(header(*response, "access-control-allow-methods"), std::nullopt);
    }
  }
  EXPECT_EQ(call("DELETE", "/health")->body, health().body);
}

// Paths must match exactly, case included. A trailing slash, upper case or an extra segment gives
// a 404 with an empty body, still carrying the cross-origin headers.
TEST_F(RouterTest, OtherPathsGetAnEmpty404WithTheCrossOriginHeaders) {
  for (const char* path : {"/", "/health/", "/HEALTH", "/stats/x", "/v1/models/", "/v1"}) {
    auto response = call("GET", path);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 404u) << path;
    EXPECT_EQ(response->body, "") << path;
    EXPECT_EQ(header(*response, "access-control-allow-origin"), "*");
    EXPECT_EQ(header(*response, "vary"), kVary);
  }
}

// Counters written through the original state appear in the router's answer, so clone shares the
// counter storage rather than copying it.
TEST_F(RouterTest, TheRoutersCopyOfTheStateSharesTheCounters) {
  original_->requests_processed().write([](uint64_t& n) { n += 3; });
  original_->stats().write([](Stats& s) { s.record_remote_request("shared-model", 1, 1); });
  auto response = call("GET", "/stats");
  ASSERT_TRUE(response.has_value());
  EXPECT_NE(response->body.find(R"("requests_processed":3)"), std::string::npos);
  EXPECT_NE(response->body.find(R"("shared-model")"), std::string::npos);
}

// Only total_timeout follows the upstream setting; the connect, idle, keepalive and redirect
// values are fixed. The local-model client takes its own total timeout from llm.timeout_secs.
TEST(AppStateCreate, TheSharedClientIsBoundedByTheUpstreamTimeout) {
  Config config;
  config.server.upstream_timeout_secs = 7;
  config.llm.timeout_secs = 1;
  http::ClientSettings settings = shared_client_settings(config);
  EXPECT_EQ(settings.total_timeout, std::chrono::seconds(7));
  EXPECT_EQ(settings.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(settings.idle_connection_timeout, std::chrono::seconds(30));
  EXPECT_EQ(settings.tcp_keepalive, std::chrono::seconds(15));
  EXPECT_EQ(settings.max_redirects, 10);

  boost::asio::io_context io;
  auto created = AppState::create(config, io);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->client().settings().total_timeout, std::chrono::seconds(7));
  EXPECT_EQ(created->pipeline().llm_client().settings().total_timeout, std::chrono::seconds(1));
}

// Configured seconds near and past what the clock can hold: both clients
// keep a positive time-out (an overflow used to wrap it negative, failing
// every call at once) that never exceeds the longest wait.
TEST(AppStateCreate, HugeTimeoutsSaturateInsteadOfOverflowing) {
  // kLongestWait is in milliseconds, so longest_secs is its whole seconds. That value passes
  // through unchanged, and each larger one, up to the uint64 maximum, is clamped to kLongestWait.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const auto longest_secs = static_cast<uint64_t>(kLongestWait.count() / 1000);
  struct Case {
    uint64_t secs;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {longest_secs, std::chrono::seconds(static_cast<int64_t>(longest_secs))},
      {longest_secs + 1, kLongestWait},
      {uint64_t{1} << 62, kLongestWait},
      {max, kLongestWait},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    Config config;
    config.server.upstream_timeout_secs = c.secs;
    config.llm.timeout_secs = c.secs;
    EXPECT_EQ(shared_client_settings(config).total_timeout, c.expected) << c.secs;
    auto created = AppState::create(config, io);
    ASSERT_TRUE(created.ok()) << c.secs;
    EXPECT_EQ(created->client().settings().total_timeout, c.expected) << c.secs;
    EXPECT_EQ(created->pipeline().llm_client().settings().total_timeout, c.expected) << c.secs;
  }
}

}  // namespace
}  // namespace tollmark
