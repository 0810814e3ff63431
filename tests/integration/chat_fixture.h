#pragma once
// The real binary between a test client and two stand-in chat services on
// loopback: one plays the local model, one every remote upstream (the paths
// tell the upstreams apart).

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "stand_in_service.h"

namespace tollmark::test {

// The configuration of one proxy. Upstream "keyed" serves "gpt-keyed" with a key
// and a user agent; every other model goes to the default upstream, without.
struct ChatSetup {
  std::string llm_endpoint;  // empty: the local stand-in's "/v1/chat/completions"
  std::string upstream_url;  // empty: the remote stand-in's "/default"
  std::string keyed_url;     // empty: the remote stand-in's "/keyed"
  uint64_t max_context = 8192;
  uint64_t upstream_timeout_secs = 10;
  std::string fast_local_intents = "[\"shell\"]";
  std::string log_file;  // `logging.file` when not empty
};

inline constexpr const char* kUpstreamKey = "sk-upstream-secret-1234";

struct LogLine {
  std::string level;  // "INFO", "WARN", "ERROR"
  std::string message;
};

class ChatRoad : public ::testing::Test {
 protected:
  void start(const ChatSetup& setup = {});

  std::string proxy_url(const std::string& path = "/v1/chat/completions") const;
  HttpAnswer post(const std::string& body,
                  const std::vector<std::string>& headers = {"content-type: application/json"},
                  Protocol protocol = Protocol::Http1);

  boost::json::object stats();
  // A script of tests/sdk run with node against this proxy ("/v1" as the base
  // URL, "sk-sdk-client" as the key), e.g. "chat.mjs model text".
  Ran run_sdk(const std::string& arguments) const;
  // The lines of target tollmark::server after the start-up line.
  std::vector<LogLine> server_lines() const;
  // Waits until a server line contains `text`.
  bool wait_for_line(const std::string& text) const;

  StandInService local_;
  StandInService remote_;
  TempDir cwd_;
  unsigned short port_ = 0;
  std::unique_ptr<Process> proxy_;
};

// A JSON answer as a chat service gives it, with usage.
ScriptedResponse json_answer(unsigned status, const std::string& body, http::Headers headers = {});
std::string answer_with_usage(uint64_t prompt, uint64_t completion);
// A server-sent-events answer whose body arrives in pieces that cut lines and
// events apart, as networks do.
ScriptedResponse events_answer(const std::string& events, unsigned status = 200);

// Whether scripts/bootstrap has installed a package of tests/sdk.
bool sdk_installed(const std::string& package);
// The one JSON object that a script of tests/sdk printed; a failed test when
// it printed none.
boost::json::object sdk_output(const Ran& ran);

uint64_t counter(const boost::json::object& stats, const std::string& group,
                 const std::string& key);

}  // namespace tollmark::test
