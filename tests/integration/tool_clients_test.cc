// Tool conversations of the real client libraries through the real binary, on
// both roads: the `openai` package's own loop and its runTools helper, and a
// two-step tool call of the `ai` package with a system prompt in role
// "developer". The service behind the proxy must receive what each client
// sent: the assistant message with null content beside its tool calls, the
// tool results, `strict`, and the tool schema with its keys in the client's
// order.

#include <exception>
#include <string>
#include <vector>

#include "chat_fixture.h"

namespace tollmark::test {
namespace {

const std::string kToolCall =
    R"({"id":"call_1","type":"function","function":{"name":"get_weather",)"
    R"("arguments":"{\"unit\":\"celsius\",\"city\":\"Paris\"}"}})";
const std::string kFinalText = "It is sunny in Paris.";

std::string completion(const std::string& message, const std::string& finish_reason) {
  return R"({"id":"chatcmpl-t","object":"chat.completion","created":1,"model":"m",)"
         R"("choices":[{"index":0,"message":)" +
         message + R"(,"finish_reason":")" + finish_reason +
         R"("}],"usage":{"prompt_tokens":20,"completion_tokens":5,"total_tokens":25}})";
}

std::string chunk(const std::string& choices, const std::string& rest = "") {
  return R"(data: {"id":"chatcmpl-t","object":"chat.completion.chunk","created":1,"model":"m",)"
         R"("choices":)" +
         choices + rest + "}\n\n";
}

std::string delta(const std::string& body, const std::string& finish_reason = "null") {
  return R"([{"index":0,"delta":)" + body + R"(,"finish_reason":)" + finish_reason + "}]";
}

const std::string kUsageChunk =
    chunk("[]", R"(,"usage":{"prompt_tokens":20,"completion_tokens":5,"total_tokens":25})") +
    "data: [DONE]\n\n";

// Turn 1 asks for the weather tool, turn 2 answers with text: as the public
// API answers them, plain or streamed (the call's arguments in two pieces).
void script_conversation(StandInService& service, bool stream) {
  if (!stream) {
    service.enqueue(
        json_answer(200, completion(R"({"role":"assistant","content":null,"tool_calls":[)" +
                                        kToolCall + R"(],"refusal":null,"annotations":[]})",
                                    "tool_calls")));
    service.enqueue(json_answer(200, completion(R"({"role":"assistant","content":")" + kFinalText +
                                                    R"(","refusal":null,"annotations":[]})",
                                                "stop")));
    return;
  }
  service.enqueue(events_answer(
      chunk(delta(R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1",)"
                  R"("type":"function","function":{"name":"get_weather","arguments":""}}]})")) +
      chunk(delta(
          R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"unit\":\"celsius\","}}]})")) +
      chunk(
          delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"city\":\"Paris\"}"}}]})")) +
      chunk(delta("{}", R"("tool_calls")")) + kUsageChunk));
  service.enqueue(events_answer(chunk(delta(R"({"role":"assistant","content":"It is sunny "})")) +
                                chunk(delta(R"({"content":"in Paris."})")) +
                                chunk(delta("{}", R"("stop")")) + kUsageChunk));
}

boost::json::value parsed(const std::string& text) {
  boost::json::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  return value;
}

// The service received what the client sent: every key and value (the one
// addition is the usage request of a stream whose client did not ask for
// usage itself), and each tool's parameter schema with its keys in the same
// order at every depth.
void expect_relayed(const std::string& sent_text, const std::string& received_text, bool stream) {
  boost::json::value sent = parsed(sent_text);
  boost::json::value received = parsed(received_text);
  ASSERT_TRUE(sent.is_object() && received.is_object()) << sent_text << "\n" << received_text;
  const boost::json::value* sent_options = sent.as_object().if_contains("stream_options");
  if (stream && (sent_options == nullptr || !sent_options->as_object().contains("include_usage"))) {
    boost::json::value* options = received.as_object().if_contains("stream_options");
    ASSERT_TRUE(options != nullptr && options->is_object()) << received_text;
    boost::json::object& received_options = options->as_object();
    const boost::json::value* usage = received_options.if_contains("include_usage");
    ASSERT_TRUE(usage != nullptr) << received_text;
    EXPECT_EQ(*usage, true) << received_text;
    received_options.erase("include_usage");
    if (sent_options == nullptr) {
      EXPECT_TRUE(received_options.empty()) << received_text;
      received.as_object().erase("stream_options");
    }
  }
  // boost::json compares objects without regard to key order; the order of
  // the schemas is compared by their written form below.
  EXPECT_EQ(received, sent) << "sent:     " << sent_text << "\nreceived: " << received_text;
  const boost::json::value* sent_tools = sent.as_object().if_contains("tools");
  const boost::json::value* received_tools = received.as_object().if_contains("tools");
  ASSERT_TRUE(sent_tools != nullptr && received_tools != nullptr) << received_text;
  ASSERT_EQ(received_tools->as_array().size(), sent_tools->as_array().size());
  for (std::size_t i = 0; i < sent_tools->as_array().size(); ++i) {
    const boost::json::value& sent_function = sent_tools->as_array()[i].at("function");
    const boost::json::value& received_function = received_tools->as_array()[i].at("function");
    EXPECT_EQ(boost::json::serialize(received_function.at("parameters")),
              boost::json::serialize(sent_function.at("parameters")));
    const boost::json::value* strict = received_function.as_object().if_contains("strict");
    EXPECT_TRUE(strict != nullptr && *strict == true) << received_text;
  }
}

struct ToolCase {
  std::string name;
  std::string arguments;  // of node
  bool stream;
  std::string first_role;  // of the conversation's first message
  bool stop_string;        // the client sent "stop" as one string
};

TEST_F(ChatRoad, ToolConversationsOfTheClientLibrariesPassUnchangedOnBothRoads) {
  for (const std::string package : {"openai", "ai", "@ai-sdk/openai"})
    ASSERT_TRUE(sdk_installed(package)) << "scripts/bootstrap installs " << package;
  start();
  const std::vector<ToolCase> cases = {
      {"openai loop", "tools.mjs loop plain gpt-4o", false, "user", true},
      {"openai loop streamed", "tools.mjs loop stream gpt-4o", true, "user", true},
      {"openai runTools", "tools.mjs run-tools plain gpt-4o", false, "user", true},
      {"openai runTools streamed", "tools.mjs run-tools stream gpt-4o", true, "user", true},
      {"ai generateText", "ai.mjs plain o3-mini", false, "developer", false},
      {"ai streamText", "ai.mjs stream o3-mini", true, "developer", false},
  };
  // A case's failure, or a key missing in what it received, leaves the
  // others to run.
  auto check = [&](const ToolCase& c) {
    remote_.clear();
    script_conversation(remote_, c.stream);
    boost::json::object out = sdk_output(run_sdk(c.arguments));
    EXPECT_EQ(out["content"], boost::json::value(kFinalText)) << boost::json::serialize(out);

    std::vector<RecordedRequest> seen = remote_.requests();
    ASSERT_TRUE(out["sent"].is_array()) << boost::json::serialize(out);
    const boost::json::array& sent = out["sent"].as_array();
    for (std::size_t turn = 0; turn < seen.size() && turn < sent.size(); ++turn) {
      EXPECT_EQ(seen[turn].target, "/default/chat/completions");
      expect_relayed(std::string(sent[turn].as_string()), seen[turn].body, c.stream);
    }
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(seen.size(), 2u);

    // Turn 2 carries turn 1's answer back: content null beside the tool call
    // as the service gave it, then the tool's result for that call.
    boost::json::value follow_up = parsed(seen[1].body);
    const boost::json::array& messages = follow_up.at("messages").as_array();
    EXPECT_EQ(messages.at(0).at("role"), boost::json::value(c.first_role));
    std::size_t at = 0;
    while (at < messages.size() && messages[at].at("role") != "assistant") ++at;
    ASSERT_LT(at + 1, messages.size()) << seen[1].body;
    const boost::json::object& assistant = messages[at].as_object();
    ASSERT_TRUE(assistant.contains("content")) << seen[1].body;
    EXPECT_TRUE(assistant.at("content").is_null()) << seen[1].body;
    const boost::json::value& call = assistant.at("tool_calls").at(0);
    boost::json::value expected_call = parsed(kToolCall);
    EXPECT_EQ(call.at("id"), expected_call.at("id"));
    EXPECT_EQ(call.at("type"), expected_call.at("type"));
    EXPECT_EQ(call.at("function").at("name"), expected_call.at("function").at("name"));
    EXPECT_EQ(call.at("function").at("arguments"), expected_call.at("function").at("arguments"));
    EXPECT_EQ(messages[at + 1].at("role"), "tool");
    EXPECT_EQ(messages[at + 1].at("tool_call_id"), "call_1");
    if (c.stop_string) {
      EXPECT_EQ(follow_up.at("stop"), "END") << seen[1].body;
    }
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      check(c);
    } catch (const std::exception& missing) {  // a key that the service did not receive
      ADD_FAILURE() << missing.what();
    }
  }
}

}  // namespace
}  // namespace tollmark::test
