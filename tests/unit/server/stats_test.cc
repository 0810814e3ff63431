#include "server/stats.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tollmark {
namespace {

using http::Headers;

TEST(Stats, RecordersAddToTheGlobalAndThePerModelCounters) {
  Stats stats;
  stats.record_remote_request("m", 10, 5);
  stats.record_llm_request("local", 3, 4);
  stats.record_llm_request("local", 1, 1);
  stats.record_bypass_request("m");
  stats.record_remote_stream("m");
  stats.record_llm_stream("local");

  EXPECT_EQ(stats.remote_requests, 1u);
  EXPECT_EQ(stats.remote_input_tokens, 10u);
  EXPECT_EQ(stats.remote_output_tokens, 5u);
  EXPECT_EQ(stats.remote_bypass_requests, 1u);
  EXPECT_EQ(stats.remote_stream_requests, 1u);
  EXPECT_EQ(stats.llm_requests, 2u);
  EXPECT_EQ(stats.llm_input_tokens, 4u);
  EXPECT_EQ(stats.llm_output_tokens, 5u);
  EXPECT_EQ(stats.llm_stream_requests, 1u);
  EXPECT_EQ(stats.local_requests, 0u);
  EXPECT_EQ(stats.local_input_tokens_estimated, 0u);

  const ModelStats& m = stats.per_model.at("m");
  EXPECT_EQ(m.requests, 2u);  // the remote request and the bypass
  EXPECT_EQ(m.stream_requests, 1u);
  EXPECT_EQ(m.input_tokens, 10u);
  EXPECT_EQ(m.output_tokens, 5u);
  const ModelStats& local = stats.per_model.at("local");
  EXPECT_EQ(local.requests, 2u);
  EXPECT_EQ(local.stream_requests, 1u);
  EXPECT_EQ(local.input_tokens, 4u);
  EXPECT_EQ(local.output_tokens, 5u);
}

TEST(Stats, ModelNamesDifferingInCaseHaveTheirOwnEntries) {
  Stats stats;
  stats.record_remote_stream("GPT-4");
  stats.record_remote_stream("gpt-4");
  EXPECT_EQ(stats.per_model.size(), 2u);
}

TEST(Stats, RateLimitsKeepTheLastPrintableValueOfTheirHeaders) {
  Stats stats;
  stats.record_rate_limits("m", Headers{
                                    {"x-ratelimit-remaining-requests", "99"},
                                    {"x-request-limit", "1000"},  // the bare prefix counts
                                    {"x-request-limit-tokens", "5"},
                                    {"x-ratelimit-", "edge"},
                                    {"x-ratelimit", "no hyphen"},
                                    {"ratelimit-remaining", "no x-"},
                                    {"content-type", "application/json"},
                                    {"x-ratelimit-reset", "1s\t2s"},
                                    {"X-RateLimit-Limit", "7"},
                                });
  stats.record_rate_limits("m", Headers{
                                    {"x-ratelimit-remaining-requests", "98"},
                                    {"x-ratelimit-remaining-requests", "97"},  // later one wins
                                    {"x-request-limit", "caf\xC3\xA9"},  // not ASCII: kept old
                                    {"x-request-limit-tokens", "a\x01"},
                                });
  const auto& limits = stats.per_model.at("m").rate_limits;
  const std::map<std::string, std::string> expected = {
      {"x-ratelimit-", "edge"},
      {"x-ratelimit-limit", "7"},
      {"x-ratelimit-remaining-requests", "97"},
      {"x-ratelimit-reset", "1s\t2s"},
      {"x-request-limit", "1000"},
      {"x-request-limit-tokens", "5"},
  };
  EXPECT_EQ(limits, expected);
}

TEST(Stats, AnAnswerWithoutRateLimitsStillCreatesTheModelEntry) {
  Stats stats;
  stats.record_rate_limits("quiet", Headers{{"content-type", "application/json"}});
  ASSERT_EQ(stats.per_model.count("quiet"), 1u);
  EXPECT_TRUE(stats.per_model.at("quiet").rate_limits.empty());
  EXPECT_EQ(stats.per_model.at("quiet").requests, 0u);
}

}  // namespace
}  // namespace tollmark
