/*
 * Checks whole_answer_usage against a table of response bodies. A body that is not exactly one
 * complete JSON value must give nullopt. Any valid JSON gives counts, and each count that is
 * absent, nested, of the wrong type or not a plain integer reads as zero.
 */
#include "server/whole_answer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tollmark {
namespace {

TEST(WholeAnswerUsage, CountsOnlyNonNegativeIntegersAsWritten) {
  struct Case {
    std::string body;
    std::optional<std::pair<uint64_t, uint64_t>> expected;  // nullopt: not JSON
  };
  // Example: 18446744073709551615 is the largest uint64_t and is kept. One more overflows and
  // becomes 0 while completion_tokens 2 still counts. 12.0 and 1e3 give zero because only integer
  // spellings count.
  const std::vector<Case> cases = {
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", {{10, 5}}},
      {R"( {"id":"x","usage":{"completion_tokens":5,"prompt_tokens":0}} )", {{0, 5}}},
      {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":1e3}})", {{0, 0}}},
      {R"({"usage":{"prompt_tokens":-1,"completion_tokens":null}})", {{0, 0}}},
      {R"({"usage":{"prompt_tokens":"5","completion_tokens":true}})", {{0, 0}}},
      {R"({"usage":{"prompt_tokens":18446744073709551615}})", {{18446744073709551615ull, 0}}},
      {R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":2}})", {{0, 2}}},
      {R"({"usage":{"prompt_tokens":3}})", {{3, 0}}},
      {R"({"usage":[10,5]})", {{0, 0}}},
      {R"({"usage":null})", {{0, 0}}},
      {R"({"choices":[{"usage":{"prompt_tokens":9}}]})", {{0, 0}}},
      {R"([{"usage":{"prompt_tokens":9}}])", {{0, 0}}},
      {R"("text")", {{0, 0}}},
      {"<html><body>Bad gateway</body></html>", std::nullopt},
      {R"({"usage":{"prompt_tokens":10})", std::nullopt},  // cut short
      {R"({"usage":{"prompt_tokens":10}} trailing)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Usage> usage = whole_answer_usage(c.body);
    // ASSERT rather than EXPECT: a mismatch here must end the test before c.expected is
    // dereferenced below while it may be empty.
    ASSERT_EQ(usage.has_value(), c.expected.has_value()) << c.body;
    if (!usage) continue;
    EXPECT_EQ(usage->input, c.expected->first) << c.body;
    EXPECT_EQ(usage->output, c.expected->second) << c.body;
  }
}

}  // namespace
}  // namespace tollmark
