#include "server/answer_headers.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace tollmark {
namespace {

using http::Headers;

TEST(RateLimitHeaderCopy, CopiesEveryPrintableValueOfTheRateLimitNamesInOrder) {
  const Headers answer = {
      {"x-ratelimit-remaining", "10"}, {"content-type", "text/html"},
      {"x-ratelimit-remaining", "9"},  {"x-request-limit", "100"},
      {"x-request-limit-reset", "1s"}, {"X-RateLimit-Upper", "u"},
      {"x-ratelimit-", "bare prefix"}, {"x-ratelimit", "no hyphen"},
      {"ratelimit-x", "no x"},         {"x-ratelimit-bad", "caf\xc3\xa9"},
      {"x-ratelimit-ctl", "a\rb"},     {"x-ratelimit-tab", "a\tb"},
      {"x-request-id", "req-1"},
  };
  Headers out = {{"content-type", "application/json"}};
  copy_rate_limit_headers(answer, out);
  const Headers expected = {
      {"content-type", "application/json"}, {"x-ratelimit-remaining", "10"},
      {"x-ratelimit-remaining", "9"},       {"x-request-limit", "100"},
      {"x-request-limit-reset", "1s"},      {"X-RateLimit-Upper", "u"},
      {"x-ratelimit-", "bare prefix"},      {"x-ratelimit-tab", "a\tb"},
  };
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].name, expected[i].name) << i;
    EXPECT_EQ(out[i].value, expected[i].value) << i;
  }
}

}  // namespace
}  // namespace tollmark
