/*
 * Checks that copy_rate_limit_headers appends answer headers to an existing list, keeping their
 * order and repeats. Only names under x-ratelimit-, x-request-limit itself or names under
 * x-request-limit-, and exactly retry-after or retry-after-ms are copied, with case ignored.
 */
#include "server/answer_headers.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace tollmark {
namespace {

using http::Headers;

TEST(RateLimitHeaderCopy, CopiesEveryPrintableValueOfTheRateLimitNamesAndRetryHintsInOrder) {
  const Headers answer = {
      {"x-ratelimit-remaining", "10"},
      {"content-type", "text/html"},
      {"retry-after", "1"},
      {"x-ratelimit-remaining", "9"},
      {"x-request-limit", "100"},
      {"x-request-limit-reset", "1s"},
      {"X-RateLimit-Upper", "u"},
      {"Retry-After-Ms", "300"},
      {"x-ratelimit-", "bare prefix"},
      {"x-ratelimit", "no hyphen"},
      {"ratelimit-x", "no x"},
      {"x-ratelimit-bad", "caf\xc3\xa9"},
      {"x-ratelimit-ctl", "a\rb"},
      {"x-ratelimit-tab", "a\tb"},
      {"x-request-id", "req-1"},
      {"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"},
      {"retry-after-ms", "1\n2"},
      {"retry-after-s", "not a hint"},
      {"retry-afte", "not a hint"},
      {"x-retry-after", "not a hint"},
  };
  Headers out = {{"content-type", "application/json"}};
  copy_rate_limit_headers(answer, out);
  // The existing content-type stays first. Values with bytes above ASCII or control characters are
  // left out, except tab. The date form of retry-after is copied unparsed. Names without the
  // hyphen, with the prefix elsewhere, or only close to retry-after are skipped.
  const Headers expected = {
      {"content-type", "application/json"},
      {"x-ratelimit-remaining", "10"},
      {"retry-after", "1"},
      {"x-ratelimit-remaining", "9"},
      {"x-request-limit", "100"},
      {"x-request-limit-reset", "1s"},
      {"X-RateLimit-Upper", "u"},
      {"Retry-After-Ms", "300"},
      {"x-ratelimit-", "bare prefix"},
      {"x-ratelimit-tab", "a\tb"},
      {"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"},
  };
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].name, expected[i].name) << i;
    EXPECT_EQ(out[i].value, expected[i].value) << i;
  }
}

}  // namespace
}  // namespace tollmark
