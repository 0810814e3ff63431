#include "server/chat_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "server/service_call.h"

namespace tollmark {
namespace {

using http::Headers;

TEST(ClientAuthorization, KeepsTheFirstValueOnlyWhenEveryByteIsTabOrPrintable) {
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
    EXPECT_EQ(client_authorization(c.headers), c.expected)
        << (c.headers.empty() ? "" : c.headers[0].value);
  }
}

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
    RoutingConfig routing;
    routing.fast_local_intents = c.list;
    routing.confidence_threshold = c.threshold;
    EXPECT_EQ(fast_routing_selects(routing, c.classification), c.expected)
        << intent_name(c.classification.intent) << " " << c.classification.confidence << " vs "
        << c.threshold;
  }
}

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

ChatMessage message(Role role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent::plain(std::move(text));
  return m;
}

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
    ASSERT_EQ(remote.request.headers.size(), c.headers.size()) << c.model;
    for (size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(remote.request.headers[i].name, c.headers[i].name);
      EXPECT_EQ(remote.request.headers[i].value, c.headers[i].value);
    }
    EXPECT_EQ(remote.request.body, chat_request_to_json(request));
  }
}

TEST(RemoteRequest, WritesThePathBeforeTheUrlsQueryAndFragment) {
  struct Case {
    std::string upstream_url;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"http://h.test/v1", "http://h.test/v1/chat/completions"},
      {"http://h.test/v1/", "http://h.test/v1//chat/completions"},
      {"http://h.test", "http://h.test/chat/completions"},
      {"http://h.test/v1?api-version=2024-06-01",
       "http://h.test/v1/chat/completions?api-version=2024-06-01"},
      {"http://h.test/v1/?api-version=1", "http://h.test/v1//chat/completions?api-version=1"},
      {"http://h.test?api-version=1", "http://h.test/chat/completions?api-version=1"},
      {"http://h.test/v1#part", "http://h.test/v1/chat/completions#part"},
      {"http://h.test/v1?a=1#part?b=2", "http://h.test/v1/chat/completions?a=1#part?b=2"},
      {"http://h.test/v1#part?b=2", "http://h.test/v1/chat/completions#part?b=2"},
      {"http://u:p@h.test/v1?to=a@b", "http://u:p@h.test/v1/chat/completions?to=a@b"},
      {"http://h.test/v1?next=http://x.test/y?z",
       "http://h.test/v1/chat/completions?next=http://x.test/y?z"},
      // A '?' before the '@' ends the authority: the host is "u", as curl reads it.
      {"http://u?x@h.test/v1", "http://u/chat/completions?x@h.test/v1"},
      {"", "/chat/completions"},
  };
  for (const Case& c : cases) {
    Config config;
    config.server.upstream_url = c.upstream_url;
    ChatCompletionRequest request;
    request.model = "any";
    request.messages = {message(Role::User, "hi")};
    RemoteRequest remote = remote_request(config, request, std::nullopt);
    EXPECT_EQ(remote.url, c.url) << c.upstream_url;
    EXPECT_EQ(remote.request.url, c.url) << c.upstream_url;
  }
}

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

}  // namespace
}  // namespace tollmark
