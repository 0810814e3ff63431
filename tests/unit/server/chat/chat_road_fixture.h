#pragma once
// What the tests of the chat layer share: a message, and for the two roads an
// AppState over a configuration whose local model and default upstream are
// two stand-in services, the test loop, the road's log lines and the counters
// it left.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "chat_types/chat_types.h"
#include "client_test_fixture.h"
#include "json/json_read.h"
#include "log_capture.h"
#include "server/app_state.h"
#include "server/stats.h"

namespace tollmark::test {

inline constexpr const char* kLocalModel = "local-model-q4";

// A message of the role with plain text.
inline ChatMessage message(Role role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent::plain(std::move(text));
  return m;
}

inline ScriptedResponse json_answer(unsigned status, std::string body, http::Headers extra = {}) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"content-type", "application/json"}};
  for (auto& header : extra) response.headers.push_back(std::move(header));
  response.body = std::move(body);
  return response;
}

// The body of a chat request with the given model and messages (JSON texts);
// `more` is written after the messages.
inline std::string request_body(const std::string& model, const std::string& messages,
                                const std::string& more = "") {
  return R"({"model":")" + model + R"(","messages":)" + messages + more + "}";
}

inline const std::string kTwoMessages =
    R"([{"role":"system","content":"be brief"},{"role":"user","content":"who are you?"}])";
// Fast routing keeps the last two of these four: the old turns are over the
// default local budget.
inline const std::string kTrimmedToTwo =
    R"([{"role":"user","content":"old question"},{"role":"assistant","content":")" +
    std::string(13000, 'a') +
    R"("},{"role":"system","content":"be brief"},{"role":"user","content":"who are you?"}])";
inline const std::string kPlainMessages = R"([{"role":"user","content":"Tell me a story"}])";

class ChatRoadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LogCapture::instance().installed()); }

  // The state over a configuration whose local model and default upstream are
  // the two stand-ins; `adjust` changes it further.
  std::shared_ptr<const AppState> make_state(const std::function<void(Config&)>& adjust = {}) {
    Config config;
    config.server.bind = "127.0.0.1:0";
    config.llm.model = kLocalModel;
    config.llm.endpoint = local.url("/v1/chat/completions");
    config.server.upstream_url = remote.url("/v1");
    if (adjust) adjust(config);
    auto created = AppState::create(config, loop.io);
    EXPECT_TRUE(created.ok());
    return std::make_shared<const AppState>(std::move(created).value());
  }

  static std::vector<std::string> lines(const std::string& text) {
    return LogCapture::instance().lines_with(text);
  }
  // The messages of this test's lines, without time stamp and level.
  static std::vector<std::string> logged_with(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : lines(text)) {
      std::size_t at = line.find(kTarget);
      out.push_back(at == std::string::npos ? line : line.substr(at + kTarget.size()));
    }
    return out;
  }

  // How many of the server's lines have been written; `logged_since` gives
  // those that came after.
  static std::size_t log_mark() { return lines(kTarget).size(); }
  // The server's lines after `mark`, each as its level and its message, with
  // every time taken written "elapsed=Ns".
  static std::vector<std::string> logged_since(std::size_t mark) {
    static const std::regex kElapsed(R"(elapsed=\d+\.\ds)");
    static const std::regex kLevel(R"((TRACE|DEBUG|INFO|WARN|ERROR) )");
    std::vector<std::string> all = lines(kTarget), out;
    for (std::size_t i = mark; i < all.size(); ++i) {
      const std::string& line = all[i];
      std::size_t at = line.find(kTarget);
      std::smatch level;
      std::string head = line.substr(0, at);
      std::string message = line.substr(at + kTarget.size());
      std::regex_search(head, level, kLevel);
      out.push_back(level.str(1) + " " + std::regex_replace(message, kElapsed, "elapsed=Ns"));
    }
    return out;
  }

  static JsonValue sent_json(const RecordedRequest& request) {
    auto value = json_value_from_json(request.body);
    EXPECT_TRUE(value.ok()) << request.body;
    return value ? std::move(value).value() : JsonValue();
  }

  Stats stats_of(const AppState& state) {
    return state.stats().read([](const Stats& s) { return s; });
  }

  inline static const std::string kTarget = "tollmark::server: ";

  http::ProxyVariablesCleared cleared;
  // One thread, as a worker's context runs in the proxy (the client's plain
  // connections keep to the thread that sent their request).
  TestLoop loop{1};
  StandInService local;
  StandInService remote;
};

}  // namespace tollmark::test
