#include "chat_fixture.h"

#include <regex>

namespace tollmark::test {

void ChatRoad::start(const ChatSetup& setup) {
  port_ = free_port();
  std::string llm =
      setup.llm_endpoint.empty() ? local_.url("/v1/chat/completions") : setup.llm_endpoint;
  std::string upstream = setup.upstream_url.empty() ? remote_.url("/default") : setup.upstream_url;
  std::string keyed = setup.keyed_url.empty() ? remote_.url("/keyed") : setup.keyed_url;
  // fast_local_intents goes in as raw YAML, so it must hold a flow list such as ["shell"]; the
  // other values are quoted strings or numbers.
  cwd_.write(
      "tollmark.yaml",
      config_text(port_,
                  "  upstream_url: \"" + upstream + "\"\n" +
                      "  upstream_timeout_secs: " + std::to_string(setup.upstream_timeout_secs) +
                      "\n" + "llm:\n  endpoint: \"" + llm + "\"\n" + "  model: \"local-model\"\n" +
                      "  max_context: " + std::to_string(setup.max_context) + "\n" +
                      "routing:\n  fast_local_intents: " + setup.fast_local_intents +
                      "\n  confidence_threshold: 0.8\n" +
                      "upstreams:\n  - name: \"keyed\"\n    url: \"" + keyed +
                      "\"\n    api_key: \"" + kUpstreamKey + "\"\n    user_agent: \"agent/7\"\n" +
                      "    models: [\"gpt-keyed\"]\n" +
                      (setup.log_file.empty() ? std::string()
                                              : "logging:\n  file: \"" + setup.log_file + "\"\n")));
  // NO_COLOR is set, and server_lines still strips colour codes from whatever comes out.
  proxy_ = std::make_unique<Process>(ProcessOptions{.cwd = cwd_.path(), .env = {{"NO_COLOR", "1"}}},
                                     cwd_.path());
  // An ASSERT in a helper returns only from start, not from the test; a test that calls it keeps
  // running after a failed start.
  ASSERT_TRUE(wait_until_serving(port_)) << proxy_->out() << proxy_->err();
}

std::string ChatRoad::proxy_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

HttpAnswer ChatRoad::post(const std::string& body, const std::vector<std::string>& headers,
                          Protocol protocol) {
  // Only a transport error is a failure here; any HTTP status is returned for the caller to check.
  HttpAnswer answer = fetch(protocol, "POST", proxy_url(), headers, body);
  EXPECT_EQ(answer.error, "");
  return answer;
}

boost::json::object ChatRoad::stats() {
  HttpAnswer answer = fetch(Protocol::Http1, "GET", proxy_url("/stats"));
  EXPECT_EQ(answer.status, 200);
  boost::json::error_code ec;
  boost::json::value value = boost::json::parse(answer.body, ec);
  EXPECT_FALSE(ec) << answer.body;
  // On a parse failure the failure is recorded and an empty object comes back, so a later at() on
  // it throws within that test.
  return value.is_object() ? value.as_object() : boost::json::object{};
}

Ran ChatRoad::run_sdk(const std::string& arguments) const {
  // The two variables are set for the node command only; the cd makes the script name resolve
  // inside the sdk directory.
  return run("cd " + shell_quoted(TOLLMARK_SDK_DIR) + " && TOLLMARK_BASE_URL=" +
             shell_quoted(proxy_url("/v1")) + " TOLLMARK_API_KEY=sk-sdk-client node " + arguments);
}

std::vector<LogLine> ChatRoad::server_lines() const {
  // Matches timestamp, level, thread id and the tollmark::server target; lines of other targets or
  // other levels are skipped.
  static const std::regex kLine(
      R"(^\S+ +(INFO|WARN|ERROR) ThreadId\(\d+\) tollmark::server: (.*)$)");
  std::vector<LogLine> lines;
  for (const std::string& line : lines_of(strip_colour(proxy_->out()))) {
    std::smatch match;
    if (!std::regex_match(line, match, kLine)) continue;
    // The start-up line is dropped so tests can count request lines from index 0.
    if (match[2].str().starts_with("Starting TOLLMARK proxy server on ")) continue;
    lines.push_back({match[1], match[2]});
  }
  return lines;
}

bool ChatRoad::wait_for_line(const std::string& text) const {
  // Each poll reads all of stdout again, so a line written since the last poll is found.
  return StandInService::wait_until([&] {
    for (const LogLine& line : server_lines())
      if (line.message.find(text) != std::string::npos) return true;
    return false;
  });
}

ScriptedResponse json_answer(unsigned status, const std::string& body, http::Headers headers) {
  ScriptedResponse response;
  response.status = status;
  response.headers = std::move(headers);
  // Put first, so headers[0] is always the content type; tests change its value there to send
  // HTML.
  response.headers.insert(response.headers.begin(), {"content-type", "application/json"});
  response.body = body;
  return response;
}

std::string answer_with_usage(uint64_t prompt, uint64_t completion) {
  // total_tokens is their sum: 10 and 5 give 15.
  return R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":"done"},"finish_reason":"stop"}],)"
         R"("usage":{"prompt_tokens":)" +
         std::to_string(prompt) + R"(,"completion_tokens":)" + std::to_string(completion) +
         R"(,"total_tokens":)" + std::to_string(prompt + completion) + "}}";
}

ScriptedResponse events_answer(const std::string& events, unsigned status) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"content-type", "text/event-stream"}};
  // 37-byte pieces, the last shorter: 100 bytes of events give 37, 37 and 26, so cuts fall inside
  // lines.
  for (std::size_t at = 0; at < events.size(); at += 37)
    response.chunks.push_back({events.substr(at, 37)});
  return response;
}

bool sdk_installed(const std::string& package) {
  return file_exists(std::string(TOLLMARK_SDK_DIR) + "/node_modules/" + package + "/package.json");
}

boost::json::object sdk_output(const Ran& ran) {
  EXPECT_EQ(ran.status, 0) << ran.out;
  boost::json::error_code ec;
  boost::json::value value = boost::json::parse(ran.out, ec);
  EXPECT_FALSE(ec) << ran.out;
  EXPECT_TRUE(value.is_object()) << ran.out;
  return value.is_object() ? value.as_object() : boost::json::object{};
}

uint64_t counter(const boost::json::object& stats, const std::string& group,
                 const std::string& key) {
  const boost::json::value* object = stats.if_contains(group);
  if (object == nullptr || !object->is_object()) {
    ADD_FAILURE() << "no group " << group;
    // After ADD_FAILURE, which does not stop the test, the all-ones value makes the caller's
    // expected count fail too.
    return ~0ull;
  }
  const boost::json::value* value = object->as_object().if_contains(key);
  if (value == nullptr || !value->is_number()) {
    ADD_FAILURE() << "no counter " << group << "." << key;
    return ~0ull;
  }
  return value->to_number<uint64_t>();
}

}  // namespace tollmark::test
