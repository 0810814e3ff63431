#include "server/chat_destination.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tollmark {
namespace {

using Kind = ChatDestination::Kind;

constexpr const char* kLocalModel = "local-model";

TEST(ChatDestination, LocalByNameFastRoutedOrRemote) {
  const std::string shell =
      R"([{"role":"system","content":"be brief"},{"role":"user","content":"list the files"}])";
  const std::string story = R"([{"role":"user","content":"Tell me a story"}])";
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
    const ChatCompletionRequest original = clone_chat_request(request);

    ChatDestination destination = choose_destination(config, request);

    EXPECT_EQ(destination.kind, c.kind);
    EXPECT_EQ(destination.local(), c.kind == Kind::LocalByName || c.kind == Kind::FastRouted);
    EXPECT_EQ(destination.classification.intent, c.intent);
    EXPECT_EQ(request, original);  // the client's request is left for a fallback
    ASSERT_EQ(destination.local_request.has_value(), c.kind == Kind::FastRouted);
    if (destination.local_request) {
      EXPECT_EQ(destination.local_request->model, kLocalModel);
      EXPECT_EQ(destination.local_request->messages.size(), c.local_messages);
      EXPECT_EQ(destination.local_request->temperature, 0.25f);
    }
  }
}

}  // namespace
}  // namespace tollmark
