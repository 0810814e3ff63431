/*
 * Pins down, as table-driven cases, the request rules of the chat route: which client
 * Authorization value is forwarded, how intent names match the fast-routing list, when fast
 * routing picks the local model, and how its context budget and trimmed request come out. It also
 * covers how remote and local upstream requests are built, how usage and rate-limit headers are
 * read from an answer, and how error chains and log text are rendered. Each row pairs an input
 * with the exact expected output, and each loop prints the input on failure so the failing row can
 * be found.
 */
#include "server/chat_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tollmark {
namespace {

using http::Headers;

// The rows mark the edges of the byte check: tab and space through tilde pass, while bytes at 0x80
// and above, DEL and other control bytes reject the whole value. An empty value is still forwarded
// as an empty string, not dropped.
TEST(ClientAuthorization, KeepsTheFirstValueOnlyWhenEveryByteIsTabOrPrintable) {
  // expected is nullopt when nothing should be forwarded, which is distinct from an empty string
  // being forwarded.
  struct Case {
    Headers headers;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"authorization", "Bearer sk-1"}}, "Bearer sk-1"},
      {{{"authorization", ""}}, ""},
      {{{"authorization", "a\tb ~"}}, "a\tb ~"},
      {{{"authorization", "Bearer caf\xc3\xa9"}}, std::nullopt},
      {{{"authorization", "Bearer \x7f"}}, std::nullopt},
      {{{"authorization", "Bearer \x01"}}, std::nullopt},
      {{{"x-other", "Bearer x"}}, std::nullopt},
      {{}, std::nullopt},
      // Only the first header counts, even when a later one would pass.
      {{{"authorization", "bad\x80"}, {"authorization", "good"}}, std::nullopt},
      {{{"authorization", "first"}, {"authorization", "second"}}, "first"},
  };
  for (const Case& c : cases) {
    // The first header's value is printed so a failing row can be told apart; the ternary guards
    // the row with no headers.
    EXPECT_EQ(client_authorization(c.headers), c.expected)
        << (c.headers.empty() ? "" : c.headers[0].value);
  }
}

// Matching is whole-string and ignores case only for ASCII letters. Leading or trailing spaces, a
// prefix, a suffix, or a hyphen in place of the underscore all fail, and any entry of a longer
// list may match.
TEST(IntentInList, ComparesWholeNamesWithAsciiLetterCaseOnly) {
  struct Case {
    std::vector<std::string> list;
    Intent intent;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{"shell"}, Intent::Shell, true},
      {{"SHELL"}, Intent::Shell, true},
      {{"ShElL"}, Intent::Shell, true},
      {{"simple_code"}, Intent::SimpleCode, true},
      {{" shell"}, Intent::Shell, false},
      {{"shell "}, Intent::Shell, false},
      {{"shel"}, Intent::Shell, false},
      {{"shells"}, Intent::Shell, false},
      {{"simple-code"}, Intent::SimpleCode, false},
      {{"META", "DEBUG"}, Intent::Debug, true},
      {{}, Intent::Unknown, false},
      {{"unknown"}, Intent::Unknown, true},
      // The Kelvin sign lower-cases to "k" under Unicode rules, not ASCII ones.
      {{"UN\xe2\x84\xaaNOWN"}, Intent::Unknown, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(intent_in_list(c.list, c.intent), c.expected)
        << (c.list.empty() ? "(empty)" : c.list[0]) << " " << intent_name(c.intent);
  }
}

// The confidence must be at least the threshold, so 0.8 against 0.8 passes and 0.79 fails. An
// empty list never selects, even at threshold zero, and a NaN on either side fails because every
// comparison with NaN is false.
TEST(FastRouting, SelectsOnListedIntentAtOrAboveTheThreshold) {
  struct Case {
    std::vector<std::string> list;
    float threshold;
    Classification classification;
    bool expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {{"shell"}, 0.8f, {Intent::Shell, 0.8f, ""}, true},
      {{"shell"}, 0.8f, {Intent::Shell, 0.79f, ""}, false},
      {{"shell"}, 0.8f, {Intent::Shell, 1.0f, ""}, true},
      {{"meta"}, 0.8f, {Intent::Shell, 0.9f, ""}, false},
      {{}, 0.0f, {Intent::Shell, 1.0f, ""}, false},
      {{"shell"}, 0.8f, {Intent::Shell, nan, ""}, false},
      {{"shell"}, nan, {Intent::Shell, 1.0f, ""}, false},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh RoutingConfig, so only the list and the threshold differ from the
    // defaults.
    RoutingConfig routing;
    routing.fast_local_intents = c.list;
    routing.confidence_threshold = c.threshold;
    EXPECT_EQ(fast_routing_selects(routing, c.classification), c.expected)
        << intent_name(c.classification.intent) << " " << c.classification.confidence << " vs "
        << c.threshold;
  }
}

// The budget is max_context * 3 / 4 in integer arithmetic: 4097 * 3 = 12291, and 12291 / 4 = 3072,
// while 1 gives 0. kMax / 3 is the largest input whose triple still fits in 64 bits. One more
// overflows the multiply, and the expected budget then saturates to kMax instead of wrapping.
TEST(FastRouting, BudgetIsThreeQuartersRoundedDownAndSaturates) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t max_context;
    uint64_t budget;
  };
  const std::vector<Case> cases = {
      {8192, 6144},         {4097, 3072}, {0, 0}, {1, 0}, {3, 2}, {kMax / 3, kMax / 3 * 3 / 4},
      {kMax / 3 + 1, kMax}, {kMax, kMax},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fast_routing_budget(c.max_context), c.budget) << c.max_context;
}

// Builds a message with plain text content for the request-building tests below.
ChatMessage message(Role role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent::plain(std::move(text));
  return m;
}

// Expects the local request to be a full copy of the client request, with only the model swapped
// for the configured local one. With the default context budget both messages survive trimming, so
// trimmed_count is 2 and the messages compare equal as well.
TEST(FastRouting, LocalRequestKeepsEveryFieldButModelAndMessages) {
  ChatCompletionRequest request;
  request.model = "gpt-client";
  request.messages = {message(Role::System, "be brief"), message(Role::User, "list the files")};
  request.temperature = 0.25f;
  request.top_p = 0.5f;
  request.max_tokens = 77;
  request.stream = false;
  request.stream_options = StreamOptions{true};
  request.tools = std::vector<Tool>{Tool{"function", {"ls", "lists", JsonObject{{"a", 1}}}}};
  request.tool_choice = ToolChoice::mode("auto");
  request.stop = std::vector<std::string>{"END"};
  request.extra.set("seed", 7);
  // The snapshot is taken before fast_route, so any change it made to request would be caught by
  // the last check.
  ChatCompletionRequest original = request;

  LlmConfig llm;
  llm.model = "local-model";
  FastRoute route = fast_route(llm, request);

  ASSERT_TRUE(route.local_request.has_value());
  EXPECT_EQ(route.trimmed_count, 2u);
  ChatCompletionRequest expected = original;
  expected.model = "local-model";
  EXPECT_EQ(*route.local_request, expected);
  EXPECT_EQ(request, original);
}

// A trimmed request that holds only system messages is treated like an empty one, so both
// situations yield no local request.
TEST(FastRouting, SystemMessagesAloneCountAsNothingLeft) {
  LlmConfig llm;
  llm.model = "local-model";
  llm.max_context = 4;  // a budget of 3: no user message fits
  ChatCompletionRequest request;
  request.model = "gpt-client";
  request.messages = {message(Role::System, "rules"), message(Role::User, "list the files now")};

  FastRoute route = fast_route(llm, request);
  EXPECT_EQ(route.trimmed_count, 1u);  // the system message is kept by trimming
  EXPECT_FALSE(route.local_request.has_value());

  // Removing the system message leaves only the oversized user message, so trimming keeps nothing
  // at all.
  request.messages.erase(request.messages.begin());
  route = fast_route(llm, request);
  EXPECT_EQ(route.trimmed_count, 0u);
  EXPECT_FALSE(route.local_request.has_value());
}

TEST(RemoteRequest, JoinsTheUrlAndChoosesTheCredential) {
  Config config;
  config.server.upstream_url = "http://default.test/v1/";
  UpstreamConfig keyed;
  keyed.name = "keyed";
  keyed.url = "http://keyed.test/v1";
  keyed.api_key = "sk-up";
  keyed.user_agent = "agent/7";
  keyed.models = {"gpt-keyed"};
  UpstreamConfig empty_key;
  empty_key.name = "empty";
  empty_key.url = "http://empty.test";
  // An empty key still counts as a key: the gpt-empty row expects "Bearer " and drops the client
  // credential.
  empty_key.api_key = "";
  empty_key.models = {"gpt-empty"};
  config.upstreams = {keyed, empty_key};

  struct Case {
    std::string model;
    std::optional<std::string> client;
    std::string url;
    Headers headers;
  };
  const std::vector<Case> cases = {
      {"gpt-keyed",
       "Bearer client",
       "http://keyed.test/v1/chat/completions",
       {{"content-type", "application/json"},
        {"authorization", "Bearer sk-up"},
        {"user-agent", "agent/7"}}},
      {"gpt-empty",
       "Bearer client",
       "http://empty.test/chat/completions",
       {{"content-type", "application/json"}, {"authorization", "Bearer "}}},
      {"other",
       "Bearer client",
       "http://default.test/v1//chat/completions",
       {{"content-type", "application/json"}, {"authorization", "Bearer client"}}},
      {"other",
       "",
       "http://default.test/v1//chat/completions",
       {{"content-type", "application/json"}, {"authorization", ""}}},
      {"other",
       std::nullopt,
       "http://default.test/v1//chat/completions",
       {{"content-type", "application/json"}}},
  };
  for (const Case& c : cases) {
    ChatCompletionRequest request;
    request.model = c.model;
    request.messages = {message(Role::User, "hi")};
    RemoteRequest remote = remote_request(config, request, c.client);
    EXPECT_EQ(remote.url, c.url) << c.model;
    EXPECT_EQ(remote.request.url, c.url);
    EXPECT_EQ(remote.request.method, "POST");
    // Headers are compared position by position, so the order content-type, authorization,
    // user-agent is part of what is checked.
    ASSERT_EQ(remote.request.headers.size(), c.headers.size()) << c.model;
    for (size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(remote.request.headers[i].name, c.headers[i].name);
      EXPECT_EQ(remote.request.headers[i].value, c.headers[i].value);
    }
    // The body is the plain JSON form of the client request, with its model unchanged.
    EXPECT_EQ(remote.request.body, chat_request_to_json(request));
  }
}

// Only message text is counted, so the empty user message adds 0 and the total is 5 + 6 + 0 = 11.
// A default Config is enough, and body_bytes alone gives the same figure as the remote request.
TEST(RemoteRequest, BodyBytesCountMessageTextOnly) {
  ChatCompletionRequest request;
  request.model = "m";
  ChatMessage parts;
  parts.role = Role::User;
  parts.content = MessageContent::parts({ContentPart::text("abc"),
                                         ContentPart::image(ImageUrl{"http://x/a.png", {}}),
                                         ContentPart::text("de")});
  request.messages = {message(Role::System, "caf\xc3\xa9"), parts, message(Role::User, "")};
  // "café" is 5 bytes; the parts give "abc\nde", 6; the image adds nothing.
  EXPECT_EQ(remote_request(Config{}, request, std::nullopt).body_bytes, 11u);
  EXPECT_EQ(body_bytes(request), 11u);
}

// The endpoint is used verbatim, query string included, with no path appended. content-type is the
// only header, because local_request takes no client credential, and unset request fields are left
// out of the body.
TEST(LocalRequest, PostsToTheEndpointWithoutCredentialOrAgent) {
  LlmConfig llm;
  llm.endpoint = "http://127.0.0.1:1/x?y=1";
  ChatCompletionRequest request;
  request.model = "local";
  request.messages = {message(Role::User, "hi")};
  http::ClientRequest local = local_request(llm, request);
  EXPECT_EQ(local.url, "http://127.0.0.1:1/x?y=1");
  EXPECT_EQ(local.method, "POST");
  ASSERT_EQ(local.headers.size(), 1u);
  EXPECT_EQ(local.headers[0].name, "content-type");
  EXPECT_EQ(local.headers[0].value, "application/json");
  EXPECT_EQ(local.body, R"({"model":"local","messages":[{"role":"user","content":"hi"}]})");
}

// Only the usage object of a top-level JSON object is read. Each token field counts only as a
// non-negative integer literal that fits in 64 bits; 12.0, 1e3, -1, strings, booleans, null and
// 2^64 each give 0 for that field alone. Any body that parses as one JSON value yields a Usage,
// zero when there is no usage. Non-JSON text, a cut-short body or trailing text yields nullopt.
TEST(WholeAnswerUsage, CountsOnlyNonNegativeIntegersAsWritten) {
  struct Case {
    std::string body;
    std::optional<std::pair<uint64_t, uint64_t>> expected;  // nullopt: not JSON
  };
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
    if (!usage) continue;
    EXPECT_EQ(usage->input, c.expected->first) << c.body;
    EXPECT_EQ(usage->output, c.expected->second) << c.body;
  }
}

// Names are matched without regard to case. Anything under the x-ratelimit- prefix qualifies, even
// the bare prefix, as do x-request-limit and x-request-limit-reset; x-ratelimit without the
// hyphen, ratelimit-x and x-request-id do not. Values with UTF-8 bytes or a carriage return are
// dropped, tabs are kept, and duplicates are all copied in answer order.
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
  // out starts non-empty to show that copying appends after the existing headers rather than
  // replacing them.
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

// The error's own message comes first, then each cause in order, joined by an arrow with a space
// on each side. With no causes, only the message is left.
TEST(ErrorChain, OwnTextThenEachCauseAfterAnArrow) {
  using Kind = http::HttpClientError::Kind;
  EXPECT_EQ(error_chain(http::HttpClientError(Kind::Connect, "error sending request", {}, false)),
            "error sending request");
  EXPECT_EQ(
      error_chain(http::HttpClientError(Kind::Connect, "error sending request",
                                        {"client error (Connect)", "Connection refused"}, false)),
      "error sending request \xe2\x86\x92 client error (Connect) \xe2\x86\x92 "
      "Connection refused");
}

TEST(LogText, EscapesControlsAndBrokenBytesKeepsPrintableText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"gpt-4o", "gpt-4o"},
      {"caf\xc3\xa9 \xe6\xbc\xa2\xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\xbc\xa2\xf0\x9f\x98\x80"},
      {"a\nINFO forged", "a\\nINFO forged"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string("nul\0", 4), "nul\\u{0}"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xc2\x9b", "c1 \\u{9b}"},         // the one-character CSI
      {"raw \x9b", "raw \\x9b"},             // a lone continuation byte
      {"cut \xe6\xbc", "cut \\xe6\\xbc"},    // a sequence cut short
      {"over \xc0\xaf", "over \\xc0\\xaf"},  // an overlong form
      {"sur \xed\xa0\x80", "sur \\xed\\xa0\\x80"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_text(c.in, kLogTextLimit), c.out) << c.in;
}

// The limit counts raw input bytes. The longest run of whole sequences that fits is kept, an
// invalid byte counts as a sequence of one, and only then is the kept text escaped, so the output
// can exceed the limit. For example, "ab", a three-byte euro and "cd" make 7 bytes; the euro would
// end at byte 5, past the limit of 4, so 2 bytes are kept and 5 are reported.
TEST(LogText, CutsPastTheLimitBeforeEscapingAndMarksTheCut) {
  struct Case {
    const char* what;
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const std::vector<Case> cases = {
      {"exactly the limit", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "abcd\u2026[1 more bytes]"},
      {"empty", "", 4, ""},
      {"a sequence across the limit is left out whole", "ab" + euro + "cd", 4,
       "ab\u2026[5 more bytes]"},
      {"a sequence that ends at the limit is kept", "a" + euro + "cd", 4,
       "a" + euro + "\u2026[2 more bytes]"},
      {"a four-byte sequence across the limit", "a\xf0\x9f\x98\x80", 4, "a\u2026[4 more bytes]"},
      {"broken bytes are cut one at a time", "ab\xff\xfe\xfd", 3, "ab\\xff\u2026[2 more bytes]"},
      {"escapes count after the cut", std::string(10, '\x7f'), 2,
       "\\u{7f}\\u{7f}\u2026[8 more bytes]"},
      {"a new line stays escaped", "a\nb\nc", 3, "a\\nb\u2026[2 more bytes]"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_text(c.in, c.limit), c.out) << c.what;

  // Two mebibytes of DEL, each escaped to six bytes, give a bounded text.
  std::string shown = log_text(std::string(2 << 20, '\x7f'), kLogNameLimit);
  EXPECT_EQ(shown.size(), kLogNameLimit * 6 + std::string("\u2026[2096896 more bytes]").size());
  // Only the tail is printed on failure, which keeps the message short.
  EXPECT_TRUE(shown.ends_with("\u2026[2096896 more bytes]")) << shown.substr(shown.size() - 40);
}

}  // namespace
}  // namespace tollmark
