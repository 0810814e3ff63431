// The retry hints of an upstream's 429 through the real binary: the client gets
// "retry-after" and "retry-after-ms" on both roads, and the client libraries
// wait as long as they ask before their one retry. The statistics keep only
// the rate-limit headers.

#include <string>
#include <vector>

#include "chat_fixture.h"

namespace tollmark::test {
namespace {

const std::string kRateLimited =
    R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})";

const std::string kHelloEvents =
    "data: {\"id\":\"c2\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
    "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"done\"},"
    "\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"id\":\"c2\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
    "\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1,\"total_tokens\":4}}"
    "\n\n"
    "data: [DONE]\n\n";

ScriptedResponse rate_limited(http::Headers hints) {
  return json_answer(429, kRateLimited, std::move(hints));
}

struct Road {
  std::string name;
  std::string body;
};

TEST_F(ChatRoad, RetryHintsReachTheClientOnBothRoadsAndStayOutOfTheStatistics) {
  start();
  remote_.on("/keyed/chat/completions", rate_limited({{"retry-after", "2"},
                                                      {"Retry-After-Ms", "1500"},
                                                      {"retry-after-ms", "caf\xc3\xa9"},
                                                      {"x-ratelimit-remaining-requests", "0"}}));
  const std::string messages = R"("messages":[{"role":"user","content":"hello"}])";
  const std::vector<Road> roads = {
      {"plain", R"({"model":"gpt-keyed",)" + messages + "}"},
      {"streamed", R"({"model":"gpt-keyed",)" + messages + R"(,"stream":true})"},
  };
  for (const Road& road : roads) {
    for (Protocol protocol : {Protocol::Http1, Protocol::Http2PriorKnowledge}) {
      SCOPED_TRACE(road.name + " over " + protocol_name(protocol));
      HttpAnswer answer = post(road.body, {"content-type: application/json"}, protocol);
      EXPECT_EQ(answer.status, 429);
      EXPECT_EQ(answer.body, kRateLimited);
      EXPECT_EQ(answer.values("retry-after"), std::vector<std::string>{"2"});
      EXPECT_EQ(answer.values("retry-after-ms"), std::vector<std::string>{"1500"});
      EXPECT_EQ(answer.values("x-ratelimit-remaining-requests"), std::vector<std::string>{"0"});
    }
  }
  ASSERT_EQ(remote_.request_count(), 4u);
  boost::json::object after = stats();
  const boost::json::object& model = after.at("per_model").at("gpt-keyed").as_object();
  EXPECT_EQ(boost::json::serialize(model.at("rate_limits")),
            R"({"x-ratelimit-remaining-requests":"0"})");
}

struct RetryCase {
  std::string name;
  std::string arguments;  // of node
  bool stream;
  http::Header hint;
  // What the hint asks for, more than the library waits of its own accord
  // (the openai package half a second at most, the ai package two seconds),
  // so that only a client that read the hint waits this long.
  long hint_ms;
};

TEST_F(ChatRoad, ClientLibrariesWaitWhatTheRetryHintsAskBeforeTheirRetry) {
  for (const std::string package : {"openai", "ai", "@ai-sdk/openai"})
    ASSERT_TRUE(sdk_installed(package)) << "scripts/bootstrap installs " << package;
  start();
  const std::vector<RetryCase> cases = {
      {"openai", "retry.mjs openai plain gpt-4o", false, {"retry-after-ms", "1000"}, 1000},
      {"openai streamed", "retry.mjs openai stream gpt-4o", true, {"retry-after", "1"}, 1000},
      {"ai", "retry.mjs ai plain gpt-4o", false, {"retry-after-ms", "2500"}, 2500},
      {"ai streamed", "retry.mjs ai stream gpt-4o", true, {"retry-after", "3"}, 3000},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    remote_.clear();
    remote_.enqueue(rate_limited({c.hint}));
    remote_.enqueue(c.stream ? events_answer(kHelloEvents)
                             : json_answer(200, answer_with_usage(3, 1)));
    boost::json::object out = sdk_output(run_sdk(c.arguments));
    EXPECT_EQ(out["content"], "done") << boost::json::serialize(out);
    EXPECT_EQ(remote_.request_count(), 2u);
    ASSERT_TRUE(out["elapsed_ms"].is_int64()) << boost::json::serialize(out);
    EXPECT_GE(out["elapsed_ms"].as_int64(), c.hint_ms);
  }
}

}  // namespace
}  // namespace tollmark::test
