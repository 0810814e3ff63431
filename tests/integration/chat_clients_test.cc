// Real clients through the real binary: the official OpenAI client for node,
// and the curl command over HTTP/1.1 and over HTTP/2 with prior knowledge.

#include <cstdio>
#include <string>
#include <vector>

#include "chat_fixture.h"

namespace tollmark::test {
namespace {

TEST_F(ChatRoad, OpenAiClientForNodeWorksUnchanged) {
  // Fails rather than skips when the package is missing.
  ASSERT_TRUE(sdk_installed("openai")) << "scripts/bootstrap installs the client of tests/sdk";
  start();
  // The default upstream answers 12 prompt and 4 completion tokens; the keyed one refuses with an
  // error in the chat service's own form.
  remote_.on("/default/chat/completions",
             json_answer(200, answer_with_usage(12, 4), {{"x-request-id", "req-sdk"}}));
  remote_.on(
      "/keyed/chat/completions",
      json_answer(404, R"({"error":{"message":"no such model","type":"invalid_request_error"}})"));

  // "other-model" is not among the keyed upstream's models, so this goes to "/default" with the
  // client's key.
  Ran ok = run_sdk("chat.mjs other-model hello");
  ASSERT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(
      ok.out,
      R"({"content":"done","usage":{"prompt_tokens":12,"completion_tokens":4,"total_tokens":16}})"
      "\n");
  // The script still exits 0 and prints the status and error it got, so the upstream's 404 and its
  // JSON reach the client unchanged.
  Ran refused = run_sdk("chat.mjs gpt-keyed hello");
  ASSERT_EQ(refused.status, 0) << refused.out;
  EXPECT_EQ(refused.out,
            R"({"status":404,"error":{"message":"no such model","type":"invalid_request_error"}})"
            "\n");

  std::vector<RecordedRequest> seen = remote_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/default/chat/completions");
  EXPECT_EQ(seen[0].body,
            R"({"model":"other-model","messages":[{"role":"user","content":"hello"}]})");
  // The default upstream gets the client's own key; the keyed one gets the configured key in its
  // place.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-sdk-client");
  EXPECT_EQ(seen[1].header("authorization"), std::string("Bearer ") + kUpstreamKey);
  for (const RecordedRequest& request : seen) {
    // The client's own headers (user agent, x-stainless-*) stay with the proxy.
    for (const http::Header& header : request.headers) {
      EXPECT_FALSE(header.name.starts_with("x-stainless")) << header.name;
      // find returns 0 only when the value begins with the text, so no header value may start with
      // it.
      EXPECT_NE(header.value.find("OpenAI"), 0u) << header.name << ": " << header.value;
    }
  }
  // Only the keyed upstream has a configured user agent; the client's own is sent to neither.
  EXPECT_FALSE(seen[0].header("user-agent").has_value());
  EXPECT_EQ(seen[1].header("user-agent"), "agent/7");
  boost::json::object after = stats();
  // Both answers count as requests; only the 200 carries usage, so the input tokens are 12.
  EXPECT_EQ(counter(after, "remote", "requests"), 2u);
  EXPECT_EQ(counter(after, "remote", "input_tokens"), 12u);
}

TEST_F(ChatRoad, CurlCommandOverHttp1AndHttp2PriorKnowledge) {
  start();
  remote_.on("/keyed/chat/completions",
             json_answer(200, answer_with_usage(3, 2), {{"x-request-id", "req-curl"}}));
  const std::string body =
      R"({"model":"gpt-keyed","messages":[{"role":"user","content":"hello"}]})";
  cwd_.write("body.json", body);
  struct Case {
    std::string flag;
    std::string version;
  };
  const std::vector<Case> cases = {{"--http1.1", "1.1"}, {"--http2-prior-knowledge", "2"}};
  for (const Case& c : cases) {
    std::string answer_file = cwd_.file("answer-" + c.version);
    // The body goes to the file, so stdout holds only the write-out: e.g. "2 200 application/json"
    // for the HTTP/2 case.
    Ran ran = run("curl -sS " + c.flag + " -o " + shell_quoted(answer_file) +
                  " -w '%{http_version} %{response_code} %{content_type}' -H 'content-type: "
                  "application/json' -H 'authorization: Bearer curl-key' --data-binary @" +
                  shell_quoted(cwd_.file("body.json")) + " " + shell_quoted(proxy_url()));
    ASSERT_EQ(ran.status, 0) << c.flag << ran.out;
    EXPECT_EQ(ran.out, c.version + " 200 application/json") << c.flag;
    EXPECT_EQ(read_file(answer_file), answer_with_usage(3, 2)) << c.flag;
  }
  std::vector<RecordedRequest> seen = remote_.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const RecordedRequest& request : seen) EXPECT_EQ(request.body, body);
  // Two answers with 2 completion tokens each give 4.
  EXPECT_EQ(counter(stats(), "remote", "output_tokens"), 4u);
}

}  // namespace
}  // namespace tollmark::test
