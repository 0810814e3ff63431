/*
 * Tests the token counts read from chat answers in three ways. whole_answer_usage reads a complete
 * JSON body. usage_of_line reads one server-sent-events line. SseUsageReader is fed a stream in
 * chunks and appends a Usage for each finished line that carries one. The reader tests cut one
 * sample stream at every point, at pairs of points and byte by byte, and require the same two
 * results each time. The bound tests check that an unfinished line over kMaxPendingLine is dropped
 * whole, tail included, however it arrives.
 */
#include "server/chat/answer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollmark {
namespace {

using http::Headers;

// Any body that is JSON yields a Usage. Each count is taken only when it is a non-negative integer
// literal that fits in 64 bits, inside a top-level usage object, and is 0 otherwise. So 12.0, 1e3,
// -1, strings, null, 2^64, an array usage or a usage nested under choices all give 0. Text that is
// not one whole JSON value gives nullopt.
TEST(WholeAnswerUsage, CountsOnlyNonNegativeIntegersAsWritten) {
  struct Case {
    std::string body;
    std::optional<std::pair<uint64_t, uint64_t>> expected;  // nullopt: not JSON
  };
  // 18446744073709551615 is the largest uint64 and is kept. One more overflows, so that count
  // becomes 0 while the other count is still read.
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
    ASSERT_EQ(usage.has_value(), c.expected.has_value()) << c.body;
    // When the body is not JSON there are no counts to compare, so the loop moves on after the
    // has_value check.
    if (!usage) continue;
    EXPECT_EQ(usage->input, c.expected->first) << c.body;
    EXPECT_EQ(usage->output, c.expected->second) << c.body;
  }
}

// Builds a one-line JSON answer whose top-level usage object holds the two counts.
std::string usage_json(uint64_t prompt, uint64_t completion) {
  return R"({"id":"c1","choices":[],"usage":{"prompt_tokens":)" + std::to_string(prompt) +
         R"(,"completion_tokens":)" + std::to_string(completion) + "}}";
}

// A single reader gets every chunk in turn, so a line split across chunks must be joined inside
// it.
std::vector<Usage> feed_all(const std::vector<std::string_view>& chunks) {
  SseUsageReader reader;
  std::vector<Usage> found;
  for (std::string_view chunk : chunks) reader.feed(chunk, found);
  return found;
}

struct LineCase {
  const char* name;
  std::string line;
  std::optional<Usage> expected;
};

// A line counts only if it starts exactly with data:, allowing one optional blank after the colon
// and ignoring a carriage return before the line feed. Unlike the whole-answer case, both counts
// must be present as valid integers and must not both be zero; otherwise the result is nullopt.
TEST(UsageOfLine, ReadsOnlyDataLinesWithTwoIntegerCounts) {
  // Keys are compared after their escapes are decoded, and the last usage member wins, even when
  // it is null. The whole payload must be valid JSON, even after a good usage member.
  const std::vector<LineCase> cases = {
      {"blank after colon", "data: " + usage_json(3, 4), Usage{3, 4}},
      {"no blank after colon", "data:" + usage_json(3, 4), Usage{3, 4}},
      {"carriage return before the feed", "data: " + usage_json(3, 4) + "\r", Usage{3, 4}},
      {"two blanks: the second is JSON whitespace", "data:  " + usage_json(3, 4), Usage{3, 4}},
      {"done", "data: [DONE]", std::nullopt},
      {"done without blank", "data:[DONE]", std::nullopt},
      {"done after two blanks is not JSON", "data:  [DONE]", std::nullopt},
      {"event line", "event: usage", std::nullopt},
      {"comment line", ": " + usage_json(3, 4), std::nullopt},
      {"empty line", "", std::nullopt},
      {"short line", "data", std::nullopt},
      {"capital Data", "Data: " + usage_json(3, 4), std::nullopt},
      {"blank before data", " data: " + usage_json(3, 4), std::nullopt},
      {"not JSON", "data: {\"usage\":{\"prompt_tokens\":3,", std::nullopt},
      {"text after the value", "data: " + usage_json(3, 4) + " x", std::nullopt},
      {"both zero", "data: " + usage_json(0, 0), std::nullopt},
      {"prompt alone", "data: " + usage_json(10, 0), Usage{10, 0}},
      {"completion alone", "data: " + usage_json(0, 7), Usage{0, 7}},
      {"completion missing", R"(data: {"usage":{"prompt_tokens":5}})", std::nullopt},
      {"prompt missing", R"(data: {"usage":{"completion_tokens":5}})", std::nullopt},
      {"fraction", R"(data: {"usage":{"prompt_tokens":12.0,"completion_tokens":1}})", std::nullopt},
      {"exponent", R"(data: {"usage":{"prompt_tokens":1e3,"completion_tokens":1}})", std::nullopt},
      {"negative", R"(data: {"usage":{"prompt_tokens":-1,"completion_tokens":1}})", std::nullopt},
      {"minus zero", R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":-0}})", std::nullopt},
      {"string count", R"(data: {"usage":{"prompt_tokens":"5","completion_tokens":1}})",
       std::nullopt},
      {"null count", R"(data: {"usage":{"prompt_tokens":null,"completion_tokens":1}})",
       std::nullopt},
      {"largest count",
       R"(data: {"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1}})",
       Usage{18446744073709551615u, 1}},
      {"count over 64 bits",
       R"(data: {"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":1}})",
       std::nullopt},
      {"usage null", R"(data: {"usage":null})", std::nullopt},
      {"usage an array", R"(data: {"usage":[1,2]})", std::nullopt},
      {"usage below the top level", R"(data: {"x":)" + usage_json(3, 4) + "}", std::nullopt},
      {"top level an array", "data: [" + usage_json(3, 4) + "]", std::nullopt},
      {"key written with escapes",
       R"(data: {"\u0075s\u0061ge":{"prompt_tokens":2,"completion_tokens":3}})", Usage{2, 3}},
      {"key written wholly in escapes",
       R"(data: {"\u0075\u0073\u0061\u0067\u0065":{"prompt_tokens":2,"completion_tokens":3}})",
       Usage{2, 3}},
      {"the later of two usage members",
       R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1},"usage":{"prompt_tokens":8,"completion_tokens":9}})",
       Usage{8, 9}},
      {"a later null usage member",
       R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1},"usage":null})", std::nullopt},
      {"usage only inside a string",
       R"(data: {"content":"\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}"})",
       std::nullopt},
      {"no usage anywhere", R"(data: {"choices":[{"delta":{"content":"hi"}}]})", std::nullopt},
      {"usage null then a bad value", R"(data: {"usage":null,"x":tru})", std::nullopt},
      {"bad JSON after the usage", R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1},})",
       std::nullopt},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(usage_of_line(c.line), c.expected) << c.name;
  }
}

// An answer as upstreams send it, with the usage in two lines, line endings of
// both kinds, a run of lines ended by carriage returns alone (one line, not
// JSON), and a usage line at the end without its line feed (never scanned).
const std::string kAnswer =
    "event: message\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n"
    "\r\n"
    ": keep-alive\n"
    "data:" +
    usage_json(11, 0) +
    "\r\n"
    "\n"
    "data: " +
    usage_json(1, 1) + "\rdata: " + usage_json(1, 1) +
    "\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":20,\"completion_tokens\":5}}\n"
    "\n"
    "data: [DONE]\n"
    "data: " +
    usage_json(99, 99);
// Only two lines count: 11 and 0, which passes because only both-zero is refused, and 20 and 5.
// The two usages joined by a lone carriage return form one line that is not JSON. The 99 and 99
// line never gets its line feed.
const std::vector<Usage> kAnswerUsage = {{11, 0}, {20, 5}};

// Cuts at every offset, 0 and the full length included, so one chunk may be empty. The whole
// answer fed at once is checked first.
TEST(SseUsageReader, EverySplitPointGivesTheSameUsage) {
  EXPECT_EQ(feed_all({kAnswer}), kAnswerUsage);
  std::string_view answer = kAnswer;
  for (std::size_t at = 0; at <= answer.size(); ++at) {
    EXPECT_EQ(feed_all({answer.substr(0, at), answer.substr(at)}), kAnswerUsage)
        << "split at " << at;
  }
}

TEST(SseUsageReader, EveryPairOfSplitPointsGivesTheSameUsage) {
  // Three pieces catch a line whose middle lies in a chunk of its own.
  std::string_view answer = kAnswer;
  // Steps of 3 and 5 keep the number of pairs small while still letting the middle piece be empty
  // or fall anywhere inside a line.
  for (std::size_t a = 0; a <= answer.size(); a += 3) {
    for (std::size_t b = a; b <= answer.size(); b += 5) {
      ASSERT_EQ(feed_all({answer.substr(0, a), answer.substr(a, b - a), answer.substr(b)}),
                kAnswerUsage)
          << "splits at " << a << " and " << b;
    }
  }
}

// Each byte is its own chunk, so every line and every line ending is built up across feeds.
TEST(SseUsageReader, ByteAtATimeGivesTheSameUsage) {
  std::vector<std::string_view> bytes;
  std::string_view answer = kAnswer;
  for (std::size_t i = 0; i < answer.size(); ++i) bytes.push_back(answer.substr(i, 1));
  EXPECT_EQ(feed_all(bytes), kAnswerUsage);
}

// A usage line padded to exactly `length` bytes before its line feed.
std::string padded_usage_line(std::size_t length) {
  std::string head = R"(data: {"usage":{"prompt_tokens":2,"completion_tokens":3},"pad":")";
  std::string tail = "\"}";
  // The pad is length minus head and tail, so length must be at least their sum. The result is
  // still a usage line with counts 2 and 3.
  return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

TEST(SseUsageReader, AnUnfinishedLineOf65536BytesIsKeptAndOneByteMoreIsDropped) {
  struct Case {
    std::size_t length;
    std::size_t first_piece;  // the line arrives in two chunks split here, then the line feed
    bool counted;
  };
  // A line exactly at the bound is held whole and read once its line feed arrives. One byte more
  // empties pending() in every case: the excess may come in the first chunk or the second, or the
  // first chunk may hold a single byte. When first_piece equals the length, the second chunk is
  // empty.
  const std::vector<Case> cases = {
      {kMaxPendingLine, kMaxPendingLine, true},
      {kMaxPendingLine, 1000, true},
      {kMaxPendingLine + 1, kMaxPendingLine + 1, false},
      {kMaxPendingLine + 1, 40000, false},
      {kMaxPendingLine + 1, 1, false},
  };
  for (const Case& c : cases) {
    std::string line = padded_usage_line(c.length);
    ASSERT_EQ(line.size(), c.length);
    SseUsageReader reader;
    std::vector<Usage> found;
    // A finished line before the long one, in the same chunk.
    reader.feed("data: " + usage_json(1, 1) + "\n" + line.substr(0, c.first_piece), found);
    reader.feed(std::string_view(line).substr(c.first_piece), found);
    // Checked before the line feed, so this shows the bytes held for the unfinished line, or 0
    // once it was dropped.
    EXPECT_EQ(reader.pending(), c.counted ? c.length : 0) << c.length << "/" << c.first_piece;
    // The rest of the dropped line does not begin with "data:"; the next line counts again.
    reader.feed("\ndata: " + usage_json(4, 4) + "\n", found);
    std::vector<Usage> expected = {{1, 1}};
    if (c.counted) expected.push_back({2, 3});
    expected.push_back({4, 4});
    EXPECT_EQ(found, expected) << c.length << "/" << c.first_piece;
  }
}

// Whether a line over the bound counts must not depend on where the stream is
// cut, and the end of a dropped line is no line of its own even when it looks
// like one.
TEST(SseUsageReader, ALineOverTheBoundIsNeverReadHoweverItIsCut) {
  // A usage line one byte too long, and a comment line one byte too long whose
  // end reads like a usage line.
  const std::string long_usage = padded_usage_line(kMaxPendingLine + 1);
  // The line is one colon past the bound, so once the reader drops it, the text still to come
  // starts with data:. That text would be read as a usage line if the end of the dropped line were
  // taken as a new one.
  const std::string comment = std::string(kMaxPendingLine + 1, ':') + "data: " + usage_json(7, 7);
  struct Case {
    const std::string* line;
    std::vector<std::size_t> cuts;  // chunk lengths; the rest of the stream follows as one
  };
  // A cut of exactly the bound plus one puts data: at the start of a new chunk. The last case cuts
  // at 10, the bound and 1, so the drop happens inside the second chunk.
  const Case cases[] = {
      {&long_usage, {}},       // whole, in one chunk with what follows
      {&long_usage, {40000}},  // passes the bound in the second piece
      {&comment, {}},
      {&comment, {kMaxPendingLine + 1}},  // dropped, then a rest that looks like a line
      {&comment, {40000, kMaxPendingLine + 1 - 40000}},
      {&comment, {10, kMaxPendingLine, 1}},
  };
  for (const Case& c : cases) {
    const std::string stream = *c.line + "\ndata: " + usage_json(4, 4) + "\n";
    std::vector<std::string_view> chunks;
    std::string_view rest = stream;
    for (std::size_t n : c.cuts) {
      chunks.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    chunks.push_back(rest);
    // Only the 4 and 4 line after the long one may count.
    EXPECT_EQ(feed_all(chunks), (std::vector<Usage>{{4, 4}}))
        << (c.line == &comment ? "comment" : "usage") << " in " << chunks.size() << " chunks";
  }
}

TEST(SseUsageReader, AStreamWithoutLineFeedsStaysBounded) {
  SseUsageReader reader;
  std::vector<Usage> found;
  // 64 pieces of 16384 bytes with no line feed. pending() must stay within the bound after each
  // piece, so a stream that never ends a line cannot grow the held text without limit.
  const std::string piece(16384, 'd');
  for (int i = 0; i < 64; ++i) {
    reader.feed(piece, found);
    ASSERT_LE(reader.pending(), kMaxPendingLine);
  }
  // A chunk larger than the limit on its own.
  reader.feed(std::string(kMaxPendingLine * 2, 'd'), found);
  // After the oversized chunk nothing is held, and no usage was found because no line ever
  // finished.
  EXPECT_EQ(reader.pending(), 0u);
  EXPECT_TRUE(found.empty());
}

// Appends the answer's x-ratelimit- and x-request-limit headers and the two retry hints after the
// existing entry, in their order. Values with non-ASCII bytes or control characters other than tab
// are left out.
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
