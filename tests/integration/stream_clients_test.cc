// Real clients of streamed answers through the real binary: the official
// OpenAI client for node, with and without stream options, and curl -N over
// HTTP/1.1 and over HTTP/2 with prior knowledge.

#include <cstdio>
#include <string>
#include <vector>

#include "chat_fixture.h"

namespace tollmark::test {
namespace {

// An OpenAI-style stream: two content deltas, a usage chunk, the end marker.
const std::string kEvents =
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
    "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Once \"},"
    "\"finish_reason\":null}]}\n\n"
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
    "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"upon\"},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
    "\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2,\"total_tokens\":11}}"
    "\n\n"
    "data: [DONE]\n\n";

ScriptedResponse events(const std::string& text) {
  ScriptedResponse response;
  response.headers = {{"content-type", "text/event-stream"}};
  // In pieces that cut lines and events apart, as networks do.
  for (std::size_t at = 0; at < text.size(); at += 37)
    response.chunks.push_back({text.substr(at, 37)});
  return response;
}

TEST_F(ChatRoad, OpenAiClientForNodeStreamsUnchanged) {
  const std::string sdk = TOLLMARK_SDK_DIR;
  ASSERT_TRUE(file_exists(sdk + "/node_modules/openai/package.json"))
      << "scripts/bootstrap installs the client into " << sdk;
  start();
  remote_.on("/default/chat/completions", events(kEvents));
  const std::string command = "cd " + shell_quoted(sdk) +
                              " && TOLLMARK_BASE_URL=" + shell_quoted(proxy_url("/v1")) +
                              " TOLLMARK_API_KEY=sk-sdk-client node stream.mjs story-model "
                              "'Tell me a story' ";
  const std::string expected =
      R"({"content":"Once upon","usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11},"chunks":3})"
      "\n";
  for (const std::string options : {"", "with-options"}) {
    Ran ran = run(command + options);
    ASSERT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.out, expected) << options;
  }
  std::vector<RecordedRequest> seen = remote_.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const RecordedRequest& request : seen) {
    EXPECT_NE(request.body.find(R"("stream":true,"stream_options":{"include_usage":true})"),
              std::string::npos)
        << request.body;
    EXPECT_EQ(request.header("authorization"), "Bearer sk-sdk-client");
  }
  boost::json::object after = stats();
  EXPECT_EQ(counter(after, "remote", "stream_requests"), 2u);
  EXPECT_EQ(counter(after, "remote", "stream_input_tokens"), 18u);
  EXPECT_EQ(counter(after, "remote", "stream_output_tokens"), 4u);
}

TEST_F(ChatRoad, CurlNoBufferStreamsOverHttp1AndHttp2PriorKnowledge) {
  start();
  remote_.on("/default/chat/completions", events(kEvents));
  cwd_.write(
      "body.json",
      R"({"model":"story-model","messages":[{"role":"user","content":"hi"}],"stream":true})");
  for (const std::string version : {"--http1.1", "--http2-prior-knowledge"}) {
    Ran ran =
        run("curl -sS -N " + version + " -H 'content-type: application/json' --data-binary @" +
            shell_quoted(cwd_.file("body.json")) + " " + shell_quoted(proxy_url()));
    ASSERT_EQ(ran.status, 0) << version << ran.out;
    EXPECT_EQ(ran.out, kEvents) << version;
  }
  EXPECT_EQ(counter(stats(), "remote", "stream_output_tokens"), 4u);
}

}  // namespace
}  // namespace tollmark::test
