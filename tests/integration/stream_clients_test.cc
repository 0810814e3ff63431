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

// Both runs must print the same content, usage and chunk count, and the usage they print comes
// from the service's usage chunk in kEvents.
TEST_F(ChatRoad, OpenAiClientForNodeStreamsUnchanged) {
  ASSERT_TRUE(sdk_installed("openai")) << "scripts/bootstrap installs the client of tests/sdk";
  start();
  remote_.on("/default/chat/completions", events_answer(kEvents));
  const std::string command = "stream.mjs story-model 'Tell me a story' ";
  const std::string expected =
      R"({"content":"Once upon","usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11},"chunks":3})"
      "\n";
  // Both variants must print the same line, whether or not the client sends stream options itself.
  for (const std::string options : {"", "with-options"}) {
    Ran ran = run_sdk(command + options);
    ASSERT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.out, expected) << options;
  }
  std::vector<RecordedRequest> seen = remote_.requests();
  // There must be exactly one request to the service per run, so a retried or extra request fails
  // here.
  ASSERT_EQ(seen.size(), 2u);
  for (const RecordedRequest& request : seen) {
    // Each request, including the one from the run without stream options, must reach the service
    // asking for usage.
    EXPECT_NE(request.body.find(R"("stream":true,"stream_options":{"include_usage":true})"),
              std::string::npos)
        << request.body;
    EXPECT_EQ(request.header("authorization"), "Bearer sk-sdk-client");
  }
  boost::json::object after = stats();
  EXPECT_EQ(counter(after, "remote", "stream_requests"), 2u);
  // Each stream reports 9 prompt and 2 completion tokens, so two streams count 18 and 4.
  EXPECT_EQ(counter(after, "remote", "stream_input_tokens"), 18u);
  EXPECT_EQ(counter(after, "remote", "stream_output_tokens"), 4u);
}

TEST_F(ChatRoad, CurlNoBufferStreamsOverHttp1AndHttp2PriorKnowledge) {
  start();
  remote_.on("/default/chat/completions", events_answer(kEvents));
  cwd_.write(
      "body.json",
      R"({"model":"story-model","messages":[{"role":"user","content":"hi"}],"stream":true})");
  // -N turns off curl's buffering, and the output must equal kEvents byte for byte on both
  // protocol versions.
  for (const std::string version : {"--http1.1", "--http2-prior-knowledge"}) {
    Ran ran =
        run("curl -sS -N " + version + " -H 'content-type: application/json' --data-binary @" +
            shell_quoted(cwd_.file("body.json")) + " " + shell_quoted(proxy_url()));
    ASSERT_EQ(ran.status, 0) << version << ran.out;
    EXPECT_EQ(ran.out, kEvents) << version;
  }
  // The body asks for no usage, yet two runs of 2 completion tokens each must count as 4.
  EXPECT_EQ(counter(stats(), "remote", "stream_output_tokens"), 4u);
}

}  // namespace
}  // namespace tollmark::test
