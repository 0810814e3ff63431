#include "server/stats.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "json/json_writer.h"
#include "server/stats_route.h"

namespace tollmark {
namespace {

using http::Headers;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The counter at a dotted path of the statistics document ("remote.input_tokens",
// "per_model.m.total_tokens"); a path that is not there fails the test.
uint64_t document_counter(const Stats& stats, const std::string& path) {
  JsonValue document = stats_json(0, stats, Config{});
  const JsonValue* at = &document;
  std::istringstream keys(path);
  for (std::string key; std::getline(keys, key, '.');) {
    at = at->kind() == JsonValue::Kind::Object ? at->as_object().find(key) : nullptr;
    if (at == nullptr) {
      ADD_FAILURE() << "no " << path;
      return 0;
    }
  }
  return at->as_unsigned();
}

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

TEST(Stats, EveryCounterAndSumStopsAtTheLargestValueInsteadOfWrapping) {
  struct Case {
    const char* what;
    std::function<void(Stats&)> record;
    std::vector<std::pair<std::string, uint64_t>> expected;
  };
  const std::vector<Case> cases = {
      {"non-streamed remote answers",
       [](Stats& s) {
         s.record_remote_request("m", kMax, kMax);
         s.record_remote_request("m", kMax, 2);
       },
       {{"remote.input_tokens", kMax},
        {"remote.output_tokens", kMax},
        {"remote.total_input_tokens", kMax},
        {"remote.total_tokens", kMax},
        {"remote.requests", 2},
        {"per_model.m.input_tokens", kMax},
        {"per_model.m.output_tokens", kMax},
        {"per_model.m.total_tokens", kMax}}},
      {"one answer's counts whose sum does not fit",
       [](Stats& s) { s.record_remote_request("m", kMax, 1); },
       {{"remote.input_tokens", kMax},
        {"remote.output_tokens", 1},
        {"remote.total_tokens", kMax},
        {"per_model.m.input_tokens", kMax},
        {"per_model.m.total_tokens", kMax}}},
      {"non-streamed local answers",
       [](Stats& s) {
         s.record_llm_request("l", kMax - 1, 0);
         s.record_llm_request("l", 2, kMax);
       },
       {{"llm.input_tokens", kMax},
        {"llm.output_tokens", kMax},
        {"llm.total_tokens", kMax},
        {"per_model.l.total_tokens", kMax}}},
      {"bypassed answers",
       [](Stats& s) {
         for (int i = 0; i < 2; ++i) {
           s.record_bypass_request("b");
           s.record_bypass_tokens("b", kMax, kMax);
         }
       },
       {{"remote.bypass_requests", 2},
        {"remote.input_tokens", kMax},
        {"remote.output_tokens", kMax},
        {"per_model.b.input_tokens", kMax},
        {"per_model.b.requests", 2}}},
      {"remote streams",
       [](Stats& s) {
         s.record_stream_tokens("r", false, kMax, 1);
         s.record_stream_tokens("r", false, 1, kMax);
       },
       {{"remote.stream_input_tokens", kMax},
        {"remote.stream_output_tokens", kMax},
        {"remote.total_output_tokens", kMax},
        {"per_model.r.input_tokens", kMax},
        {"per_model.r.output_tokens", kMax}}},
      {"streamed and non-streamed sums",
       [](Stats& s) {
         s.record_remote_request("m", kMax, 0);
         s.record_stream_tokens("m", false, 5, 0);
       },
       {{"remote.input_tokens", kMax},
        {"remote.stream_input_tokens", 5},
        {"remote.total_input_tokens", kMax},
        {"per_model.m.input_tokens", kMax}}},
      {"local streams and the local total",
       [](Stats& s) {
         s.record_llm_request("l", kMax / 2, kMax / 2);
         s.record_stream_tokens("l", true, kMax, kMax);
       },
       {{"llm.stream_input_tokens", kMax},
        {"llm.stream_output_tokens", kMax},
        {"llm.total_tokens", kMax}}},
      {"request counts already at the top",
       [](Stats& s) {
         s.remote_requests = s.remote_bypass_requests = s.remote_stream_requests = kMax;
         s.llm_requests = s.llm_stream_requests = s.stream_mid_errors = kMax;
         s.record_remote_request("m", 0, 0);
         s.record_bypass_request("m");
         s.record_remote_stream("m");
         s.record_llm_request("m", 0, 0);
         s.record_llm_stream("m");
         s.record_stream_mid_error();
         s.model_entry("m")->requests = kMax;
         s.model_entry("m")->stream_requests = kMax;
         s.record_remote_request("m", 0, 0);
         s.record_remote_stream("m");
       },
       {{"remote.requests", kMax},
        {"remote.bypass_requests", kMax},
        {"remote.stream_requests", kMax},
        {"remote.stream_mid_errors", kMax},
        {"llm.requests", kMax},
        {"llm.stream_requests", kMax},
        {"per_model.m.requests", kMax},
        {"per_model.m.stream_requests", kMax}}},
  };
  for (const Case& c : cases) {
    Stats stats;
    c.record(stats);
    for (const auto& [path, value] : c.expected)
      EXPECT_EQ(document_counter(stats, path), value) << c.what << ": " << path;
  }
}

TEST(Stats, PerModelEntriesAreBoundedWhateverNamesClientsSendAndTotalsStayExact) {
  const std::string longest(kModelNameLimit, 'n');
  struct Case {
    const char* what;
    std::vector<std::string> names;  // one remote stream each, in this order
    std::size_t entries;
  };
  std::vector<std::string> distinct;
  for (std::size_t i = 0; i < 3 * kModelEntryLimit; ++i)
    distinct.push_back(std::to_string(i) + std::string(200, 'd'));
  const std::vector<Case> cases = {
      {"the longest name a model may have", {longest}, 1},
      {"one byte longer", {longest + "x"}, 0},
      {"a megabyte", {std::string(1 << 20, 'x')}, 0},
      {"many distinct names", distinct, kModelEntryLimit},
  };
  for (const Case& c : cases) {
    Stats stats;
    for (const std::string& name : c.names) {
      stats.record_remote_stream(name);
      stats.record_stream_tokens(name, false, 2, 3);
      stats.record_rate_limits(name, Headers{{"x-ratelimit-remaining", "1"}});
    }
    EXPECT_EQ(stats.per_model.size(), c.entries) << c.what;
    EXPECT_EQ(stats.remote_stream_requests, c.names.size()) << c.what;
    EXPECT_EQ(stats.remote_stream_input_tokens, 2 * c.names.size()) << c.what;
    EXPECT_EQ(stats.remote_stream_output_tokens, 3 * c.names.size()) << c.what;
    for (const auto& [name, entry] : stats.per_model) {
      EXPECT_LE(name.size(), kModelNameLimit) << c.what;
      EXPECT_EQ(entry.stream_requests, 1u) << c.what;
    }
    EXPECT_LT(to_json(stats_json(0, stats, Config{})).size(), 2 * kPerModelByteLimit) << c.what;
  }
}

TEST(Stats, AModelThatHasItsEntryKeepsCountingOnceTheMapIsFull) {
  Stats stats;
  stats.record_remote_request("early", 1, 1);
  for (std::size_t i = 0; i < kModelEntryLimit; ++i) stats.record_remote_stream(std::to_string(i));
  stats.record_remote_request("early", 1, 1);
  stats.record_remote_request("late", 1, 1);
  EXPECT_EQ(stats.per_model.size(), kModelEntryLimit);
  EXPECT_EQ(stats.per_model.at("early").requests, 2u);
  EXPECT_EQ(stats.per_model.count("late"), 0u);
  EXPECT_EQ(stats.remote_requests, 3u);
  EXPECT_EQ(stats.remote_input_tokens, 3u);
}

TEST(Stats, RateLimitHeadersCountAgainstTheSameByteBound) {
  Stats stats;
  const std::string huge(kPerModelByteLimit, 'v');
  stats.record_rate_limits("m", Headers{{"x-ratelimit-a", "1"}});
  stats.record_rate_limits("m", Headers{{"x-ratelimit-a", huge}, {"x-ratelimit-b", huge}});
  // Distinct names from an upstream that invents a new one for every answer.
  for (int i = 0; i < 100000; ++i)
    stats.record_rate_limits("m", Headers{{"x-ratelimit-" + std::to_string(i), "12345678"}});
  const auto& limits = stats.per_model.at("m").rate_limits;
  EXPECT_EQ(limits.at("x-ratelimit-a"), "1");
  EXPECT_EQ(limits.count("x-ratelimit-b"), 0u);
  std::size_t bytes = 0;
  for (const auto& [name, value] : limits) bytes += name.size() + value.size();
  EXPECT_LE(bytes, kPerModelByteLimit);
  EXPECT_GT(limits.size(), 1000u);  // the bound is bytes, not a handful of headers
  // A new value that fits replaces the old one as before.
  stats.record_rate_limits("m", Headers{{"x-ratelimit-a", "2"}});
  EXPECT_EQ(stats.per_model.at("m").rate_limits.at("x-ratelimit-a"), "2");
}

}  // namespace
}  // namespace tollmark
