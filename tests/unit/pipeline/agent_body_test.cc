// The benchmarks' coding agent body is meant to take the remote road and to
// have the shape they describe; a change of the generator must keep both.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bodies.h"
#include "chat_types/chat_types.h"
#include "pipeline/intent.h"

namespace tollmark {
namespace {

TEST(AgentBody, LastUserMessageMatchesNoKeywordAndTheShapeHolds) {
  for (bool stream : {false, true}) {
    const std::string body = bench::coding_agent_24k_body(stream);
    auto request = chat_request_from_json(body);
    ASSERT_TRUE(request.ok()) << request.error().text();
    Classification intent = classify_intent(request->messages);
    EXPECT_EQ(intent.intent, Intent::Unknown) << intent.reason;
    EXPECT_EQ(intent.reason, "No patterns matched, using default");

    EXPECT_GT(body.size(), 23000u);
    EXPECT_LT(body.size(), 26000u);
    EXPECT_EQ(request->stream, stream ? std::optional<bool>(true) : std::nullopt);
    ASSERT_EQ(request->messages.size(), 11u);
    EXPECT_EQ(request->messages.front().role, Role::System);
    EXPECT_GT(request->messages.front().content.if_plain()->size(), 5800u);
    EXPECT_EQ(request->messages.back().role, Role::User);
    EXPECT_EQ(request->messages.back().content.if_plain()->size(), 3000u);
    size_t calls = 0;
    for (const auto& message : request->messages) {
      if (message.tool_calls) calls += message.tool_calls->size();
      if (message.role == Role::Tool) {
        EXPECT_GT(message.content.if_plain()->size(), 2300u);
      }
    }
    EXPECT_EQ(calls, 4u);
    ASSERT_TRUE(request->tools);
    EXPECT_EQ(request->tools->size(), 5u);
  }
}

}  // namespace
}  // namespace tollmark
