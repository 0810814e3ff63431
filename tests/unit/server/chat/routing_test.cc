/*
 * Tests where a chat request goes. choose_destination sends it to the local model when the model
 * is named, fast-routes it locally when its classified intent is listed, confident enough and the
 * trimmed messages fit, and otherwise sends it remote. The helper tests take that decision apart:
 * intent_in_list matches names, fast_routing_selects applies the threshold, fast_routing_budget
 * gives three quarters of the context, and fast_route builds the trimmed local request. In every
 * case the client's request is left unchanged, so it can still be sent remote as it came.
 */
#include "server/chat/routing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "chat_road_fixture.h"

namespace tollmark {
namespace {

using test::message;

using Kind = ChatDestination::Kind;

// The model name the configuration gives the local service. A request's model is compared to it
// byte for byte.
constexpr const char* kLocalModel = "local-model";

TEST(ChatDestination, LocalByNameFastRoutedOrRemote) {
  const std::string shell =
      R"([{"role":"system","content":"be brief"},{"role":"user","content":"list the files"}])";
  const std::string story = R"([{"role":"user","content":"Tell me a story"}])";
  // long_question holds over 400 bytes of text. With max_context 100 (budget 75) or 300 (budget
  // 225) it cannot be kept. The short system message still fits into 225, but system messages
  // alone count as nothing left.
  const std::string long_question =
      R"({"role":"user","content":"list the files )" + std::string(400, 'x') + R"("})";
  const std::string long_shell =
      R"([{"role":"system","content":"be brief"},)" + long_question + "]";
  struct Case {
    const char* name;
    std::string model;
    std::string messages;  // JSON
    std::vector<std::string> fast_intents;
    float threshold;
    uint64_t max_context;
    Intent intent;
    Kind kind;
    std::size_t local_messages;  // of the local request, FastRouted only
  };
  const std::vector<std::string> defaults = default_fast_local_intents();
  const std::vector<std::string> none;
  const std::vector<std::string> meta = {"meta"};
  // The shell messages are classified Shell with a confidence the rows place at or above 0.8 and
  // below 0.85. Naming the local model wins even when nothing would fit a budget of 75. The
  // story's Unknown intent goes remote even at a threshold of 0.
  const std::vector<Case> cases = {
      {"the local model by name skips fast routing", kLocalModel, long_shell, defaults, 0.8f, 100,
       Intent::Shell, Kind::LocalByName, 0},
      {"the local model by name with nothing fast-routed", kLocalModel, story, none, 0.8f, 8192,
       Intent::Unknown, Kind::LocalByName, 0},
      {"a name is compared byte for byte", "Local-Model", story, none, 0.8f, 8192, Intent::Unknown,
       Kind::Remote, 0},
      {"a listed intent at the threshold", "gpt-client", shell, defaults, 0.8f, 8192, Intent::Shell,
       Kind::FastRouted, 2},
      {"an intent that is not listed", "gpt-client", shell, meta, 0.8f, 8192, Intent::Shell,
       Kind::Remote, 0},
      {"an intent under the threshold", "gpt-client", shell, defaults, 0.85f, 8192, Intent::Shell,
       Kind::Remote, 0},
      {"an intent fast routing does not know", "gpt-client", story, defaults, 0.0f, 8192,
       Intent::Unknown, Kind::Remote, 0},
      {"only the system message fits the budget", "gpt-client", long_shell, defaults, 0.8f, 300,
       Intent::Shell, Kind::NothingFits, 0},
      {"no message fits the budget", "gpt-client", "[" + long_question + "]", defaults, 0.8f, 100,
       Intent::Shell, Kind::NothingFits, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.llm.model = kLocalModel;
    config.llm.max_context = c.max_context;
    config.routing.fast_local_intents = c.fast_intents;
    config.routing.confidence_threshold = c.threshold;
    auto read = chat_request_from_json(R"({"model":")" + c.model + R"(","messages":)" + c.messages +
                                       R"(,"temperature":0.25})");
    ASSERT_TRUE(read.ok()) << c.messages;
    ChatCompletionRequest request = std::move(read).value();
    // A copy is taken before the call, so the comparison afterwards can show that
    // choose_destination left the request as the client sent it.
    const ChatCompletionRequest original = clone_chat_request(request);

    ChatDestination destination = choose_destination(config, request);

    EXPECT_EQ(destination.kind, c.kind);
    // local() is true exactly for the two local kinds. NothingFits is not local.
    EXPECT_EQ(destination.local(), c.kind == Kind::LocalByName || c.kind == Kind::FastRouted);
    EXPECT_EQ(destination.classification.intent, c.intent);
    EXPECT_EQ(request, original);  // the client's request is left for a fallback
    // Only FastRouted carries a built local request. LocalByName goes without one.
    ASSERT_EQ(destination.local_request.has_value(), c.kind == Kind::FastRouted);
    if (destination.local_request) {
      EXPECT_EQ(destination.local_request->model, kLocalModel);
      EXPECT_EQ(destination.local_request->messages.size(), c.local_messages);
      // The client's temperature of 0.25 shows that the other fields of the body reach the local
      // request.
      EXPECT_EQ(destination.local_request->temperature, 0.25f);
    }
  }
}

TEST(IntentInList, ComparesWholeNamesWithAsciiLetterCaseOnly) {
  struct Case {
    std::vector<std::string> list;
    Intent intent;
    bool expected;
  };
  // A name matches only as a whole, after folding ASCII letter case. Spaces, a prefix or a hyphen
  // in place of the underscore fail. A match of any one entry of the list is enough.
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
  // A NaN on either side of the comparison gives false, so nothing is fast-routed. An empty list
  // selects nothing, even at a threshold of 0.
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
  // Three quarters rounded down: 4097 gives 3072, 3 gives 2, 1 gives 0. kMax/3 times three still
  // fits in 64 bits, so its exact quarter share comes back. For kMax/3 + 1 the product by three
  // overflows, and the result is kMax rather than a wrapped value.
  const std::vector<Case> cases = {
      {8192, 6144},         {4097, 3072}, {0, 0}, {1, 0}, {3, 2}, {kMax / 3, kMax / 3 * 3 / 4},
      {kMax / 3 + 1, kMax}, {kMax, kMax},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fast_routing_budget(c.max_context), c.budget) << c.max_context;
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
  // Every optional field is set, so comparing the whole request shows each one survives fast
  // routing.
  request.tools = std::vector<Tool>{Tool{"function", {"ls", "lists", JsonObject{{"a", 1}}}}};
  request.tool_choice = ToolChoice::mode("auto");
  request.stop = std::vector<std::string>{"END"};
  request.extra.set("seed", 7);
  ChatCompletionRequest original = request;

  LlmConfig llm;
  llm.model = "local-model";
  // With the default max_context both short messages fit, so trimming keeps all of them and
  // trimmed_count is 2.
  FastRoute route = fast_route(llm, request);

  ASSERT_TRUE(route.local_request.has_value());
  EXPECT_EQ(route.trimmed_count, 2u);
  ChatCompletionRequest expected = original;
  expected.model = "local-model";
  // The expected request differs from the client's only in its model, since no message was
  // dropped.
  EXPECT_EQ(*route.local_request, expected);
  EXPECT_EQ(request, original);
}

TEST(FastRouting, SystemMessagesAloneCountAsNothingLeft) {
  LlmConfig llm;
  llm.model = "local-model";
  // 4 × 3 / 4 = 3.
  llm.max_context = 4;  // a budget of 3: no user message fits
  ChatCompletionRequest request;
  request.model = "gpt-client";
  request.messages = {message(Role::System, "rules"), message(Role::User, "list the files now")};

  FastRoute route = fast_route(llm, request);
  // trimmed_count counts the messages trimming kept. Here the system message is kept and the user
  // message is dropped. A request left with only system messages gets no local request.
  EXPECT_EQ(route.trimmed_count, 1u);  // the system message is kept by trimming
  EXPECT_FALSE(route.local_request.has_value());

  // Without the system message nothing is kept at all, and the count is 0.
  request.messages.erase(request.messages.begin());
  route = fast_route(llm, request);
  EXPECT_EQ(route.trimmed_count, 0u);
  EXPECT_FALSE(route.local_request.has_value());
}

}  // namespace
}  // namespace tollmark
