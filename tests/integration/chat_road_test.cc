// The non-streamed chat road of the real binary: who answers each request,
// what the chat services receive, what the client gets back, and the counters
// and log lines that each branch leaves.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chat_fixture.h"

namespace tollmark::test {
namespace {

using namespace std::chrono_literals;

// The header that post sends by default, for cases that pass headers explicitly.
const std::vector<std::string> kJson = {"content-type: application/json"};

// Already in the form the proxy writes (declared keys in order, one extra key
// per object), so a service must receive exactly these bytes.
const std::string kPlainBody =
    R"({"model":"gpt-keyed","messages":[{"role":"user","content":"hello there","x_note":true}],)"
    R"("temperature":0.5,"max_tokens":64,"x_top":{"a":[1,2.5,"s"]}})";

// text and model go in without JSON escaping, so they must hold no quote or backslash.
std::string chat_body(const std::string& model, const std::string& text) {
  return R"({"model":")" + model + R"(","messages":[{"role":"user","content":")" + text + R"("}]})";
}

// regex_match needs the whole text to match, not just part of it; the pattern is compiled on every
// call.
bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// Messages of one level, in log order.
std::vector<std::string> messages_of(const std::vector<LogLine>& lines, const std::string& level) {
  std::vector<std::string> out;
  for (const LogLine& line : lines)
    if (line.level == level) out.push_back(line.message);
  return out;
}

// ---- The body reading in front of the handler ----

struct Rejection {
  std::string name;
  std::vector<std::string> headers;
  std::string body;
  // The expected status, with text as the exact expected plain-text body.
  long status;
  std::string text;
};

// Each case reaches a rejection before the handler; the case names show the reason, and the
// expected text fixes the parser's message down to line and column.
TEST_F(ChatRoad, RejectedBodiesAreAnsweredInPlainTextAndNeitherCountedNorLogged) {
  start();
  const std::string kParse = "Failed to parse the request body as JSON: ";
  const std::string kData = "Failed to deserialize the JSON body into the target type: ";
  const std::string k415 = "Expected request with `Content-Type: application/json`";
  // "over the limit" is 2097153 bytes, one past 2 MiB (2 × 1024 × 1024 = 2097152). "not JSON"
  // fails at column 9, one past its 9 characters. In the nesting case the 31-character prefix puts
  // column 158 on the 127th '[', nesting level 128 counting the outer object.
  const std::vector<Rejection> cases = {
      {"no content type", {"Content-Type:"}, kPlainBody, 415, k415},
      {"form content type", {}, kPlainBody, 415, k415},
      {"text/plain", {"content-type: text/plain"}, kPlainBody, 415, k415},
      {"json without application", {"content-type: text/json"}, kPlainBody, 415, k415},
      {"json prefix only", {"content-type: application/jsonp"}, kPlainBody, 415, k415},
      {"over the limit", kJson, std::string(2097153, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"not JSON", kJson, "{\"model\":", 400,
       kParse + "model: EOF while parsing a value at line 1 column 9"},
      {"role a number", kJson, R"({"model":"m","messages":[{"role":5,"content":"hi"}]})", 400,
       kParse + "messages[0].role: expected value at line 1 column 34"},
      {"undeclared key nested too deep", kJson,
       R"({"model":"m","messages":[],"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       400, kParse + "x: recursion limit exceeded at line 1 column 158"},
      {"unknown role", kJson, R"({"model":"m","messages":[{"role":"critic","content":"hi"}]})", 422,
       kData + "messages[0].role: unknown variant `critic`, expected one of `system`, `user`, "
               "`assistant`, `tool`, `developer` at line 1 column 41"},
      {"stop as a number", kJson, R"({"model":"m","messages":[],"stop":5})", 422,
       kData + "stop: invalid type: integer `5`, expected a sequence at line 1 column 35"},
      {"user content null", kJson,
       R"({"model":"m","messages":[{"role":"user","content":null,"tool_calls":[]}]})", 422,
       kData +
           "messages[0].content: data did not match any variant of untagged enum MessageContent "
           "at line 1 column 54"},
  };
  // Every case runs over both protocols, so the checks at the end cover 24 rejected posts.
  for (Protocol protocol : {Protocol::Http1, Protocol::Http2PriorKnowledge}) {
    for (const Rejection& c : cases) {
      HttpAnswer answer = post(c.body, c.headers, protocol);
      EXPECT_EQ(answer.status, c.status) << c.name << " " << protocol_name(protocol);
      EXPECT_EQ(answer.body, c.text) << c.name;
      EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(answer.header("access-control-allow-origin"), "*") << c.name;
    }
  }
  // A GET with neither body nor type gets the same 415 text.
  HttpAnswer get = fetch(Protocol::Http1, "GET", proxy_url());
  EXPECT_EQ(get.status, 415);
  EXPECT_EQ(get.body, k415);

  boost::json::object after = stats();
  EXPECT_EQ(after.at("requests_processed").as_int64(), 0);
  EXPECT_TRUE(after.at("per_model").as_object().empty());
  EXPECT_TRUE(server_lines().empty()) << proxy_->out();
  EXPECT_EQ(remote_.request_count() + local_.request_count(), 0u);
}

TEST_F(ChatRoad, JsonTypesWithParametersOrSuffixReachTheHandler) {
  start();
  remote_.on("/keyed/chat/completions", json_answer(200, answer_with_usage(1, 1)));
  // A charset parameter, a change of case and a "+json" suffix are each accepted as JSON.
  const std::vector<std::string> types = {"application/json; charset=utf-8", "Application/JSON",
                                          "application/vnd.api+json"};
  for (const std::string& type : types) {
    HttpAnswer answer = post(kPlainBody, {"content-type: " + type});
    EXPECT_EQ(answer.status, 200) << type << answer.body;
  }
  EXPECT_EQ(remote_.request_count(), types.size());
  // Each of the three passes counts as processed.
  EXPECT_EQ(stats().at("requests_processed").as_int64(), 3);

  // Whatever follows the request object is not read, and not passed on.
  remote_.clear();
  // The rule is set again after clear, so the next post still gets an answer.
  remote_.on("/keyed/chat/completions", json_answer(200, answer_with_usage(1, 1)));
  HttpAnswer answer = post(kPlainBody + " {not json at all");
  EXPECT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(remote_.request_count(), 1u);
  EXPECT_EQ(remote_.requests()[0].body, kPlainBody);
}

// ---- Plain remote forward ----

TEST_F(ChatRoad, RemoteForwardSendsTheRequestFormAndRelaysTheAnswer) {
  start();
  const std::string answer_body = answer_with_usage(10, 5);
  // Two values for one name, a non-ASCII value, two request ids and a cookie, to see which headers
  // the proxy relays and how.
  remote_.on("/keyed/chat/completions", json_answer(429, answer_body,
                                                    {{"x-ratelimit-remaining-requests", "0"},
                                                     {"x-ratelimit-remaining-requests", "1"},
                                                     {"x-request-limit", "50"},
                                                     {"x-ratelimit-odd", "caf\xc3\xa9"},
                                                     {"x-request-id", "req-first"},
                                                     {"x-request-id", "req-second"},
                                                     {"set-cookie", "s=1"}}));

  for (Protocol protocol : {Protocol::Http1, Protocol::Http2PriorKnowledge}) {
    HttpAnswer answer = post(kPlainBody,
                             {"content-type: application/json", "authorization: Bearer client-key",
                              "x-custom: 1", "user-agent: client/1", "x-tollmark-bypass: yes"},
                             protocol);
    EXPECT_EQ(answer.status, 429) << protocol_name(protocol);
    EXPECT_EQ(answer.body, answer_body);
    // Rate-limit headers pass with every value; the non-ASCII one is dropped; the first request id
    // comes back renamed; set-cookie is not relayed.
    EXPECT_EQ(answer.values("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(answer.values("x-ratelimit-remaining-requests"),
              (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(answer.values("x-request-limit"), std::vector<std::string>{"50"});
    EXPECT_TRUE(answer.values("x-ratelimit-odd").empty());
    EXPECT_EQ(answer.values("x-tollmark-request-id"), std::vector<std::string>{"req-first"});
    EXPECT_TRUE(answer.values("x-request-id").empty());
    EXPECT_TRUE(answer.values("set-cookie").empty());
  }

  std::vector<RecordedRequest> seen = remote_.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const RecordedRequest& request : seen) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/keyed/chat/completions");
    EXPECT_EQ(request.body, kPlainBody);
    EXPECT_EQ(request.header("content-type"), "application/json");
    // The configured key replaces the client's, and appears just once.
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kUpstreamKey);
    EXPECT_EQ(request.header_count("authorization"), 1u);
    EXPECT_EQ(request.header("user-agent"), "agent/7");
    // The client's custom header is not forwarded, nor its bypass header, whose "yes" is not a
    // bypass value.
    EXPECT_FALSE(request.header("x-custom").has_value());
    EXPECT_FALSE(request.header("x-tollmark-bypass").has_value());
  }
  EXPECT_EQ(local_.request_count(), 0u);

  boost::json::object after = stats();
  EXPECT_EQ(after.at("requests_processed").as_int64(), 2);
  EXPECT_EQ(counter(after, "remote", "requests"), 2u);
  // Two answers of 10 prompt and 5 completion tokens give 20 and 10, and 30 in total for the
  // model.
  EXPECT_EQ(counter(after, "remote", "input_tokens"), 20u);
  EXPECT_EQ(counter(after, "remote", "output_tokens"), 10u);
  EXPECT_EQ(counter(after, "remote", "bypass_requests"), 0u);
  EXPECT_EQ(counter(after, "llm", "requests"), 0u);
  const boost::json::object& model = after.at("per_model").at("gpt-keyed").as_object();
  EXPECT_EQ(model.at("requests").as_int64(), 2);
  EXPECT_EQ(model.at("total_tokens").as_int64(), 30);
  // One value per name, the later "1" over "0"; the request id, not a rate limit, is not kept.
  EXPECT_EQ(boost::json::serialize(model.at("rate_limits")),
            R"({"x-ratelimit-remaining-requests":"1","x-request-limit":"50"})");

  // The log may trail the answer, so the test waits for a completion line before reading it.
  ASSERT_TRUE(wait_for_line("Non-stream complete"));
  std::vector<std::string> info = messages_of(server_lines(), "INFO");
  // Two requests, each with a request line and a completion line.
  ASSERT_EQ(info.size(), 4u) << proxy_->out();
  EXPECT_EQ(info[0],
            "Chat completion request: model=gpt-keyed, messages=1, stream=false, bypass=false");
  // The status keeps its reason phrase; elapsed shows one decimal.
  EXPECT_TRUE(matches(
      info[1],
      R"(Non-stream complete \(model=gpt-keyed elapsed=\d+\.\ds status=429 Too Many Requests\))"))
      << info[1];
  std::string out = proxy_->out();
  // Neither key may show up in stdout or in the stats document.
  EXPECT_EQ(out.find(kUpstreamKey), std::string::npos);
  EXPECT_EQ(out.find("client-key"), std::string::npos);
  std::string document = boost::json::serialize(after);
  EXPECT_EQ(document.find(kUpstreamKey), std::string::npos);
}

// A tool conversation as the client libraries send it (a developer prompt, an
// assistant turn whose content is null beside its tool call, a strict tool, a
// schema whose keys are not in byte order, stop as one text) reaches the
// upstream byte for byte on both roads.
TEST_F(ChatRoad, ToolConversationsReachTheUpstreamAsTheClientSentThem) {
  start();
  remote_.on("/keyed/chat/completions", json_answer(200, answer_with_usage(1, 1)));
  const std::string messages =
      R"({"model":"gpt-keyed","messages":[{"role":"developer","content":"Answer briefly."},)"
      R"({"role":"user","content":"Weather in Paris?"},{"role":"assistant","content":null,)"
      R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"weather",)"
      R"("arguments":"{\"city\":\"Paris\"}"}}]},{"role":"tool","content":"18C","tool_call_id":"call_1"}])";
  const std::string rest =
      R"(,"tools":[{"type":"function","function":{"name":"weather","parameters":{"type":"object",)"
      R"("properties":{"reasoning":{"type":"string"},"city":{"type":"string"}},)"
      R"("required":["reasoning","city"],"additionalProperties":false},"strict":true}}],)"
      R"("tool_choice":"auto","stop":"END","response_format":{"type":"json_schema",)"
      R"("json_schema":{"name":"w","schema":{"properties":{"z":{"type":"number"},)"
      R"("a":{"type":"string"}},"type":"object"}}}})";
  // The streamed form adds stream options with an undeclared key; it too must arrive byte for
  // byte.
  const std::string bodies[] = {
      messages + rest,
      messages + R"(,"stream":true,"stream_options":{"include_usage":true,"x":1})" + rest,
  };
  for (Protocol protocol : {Protocol::Http1, Protocol::Http2PriorKnowledge}) {
    for (const std::string& body : bodies) {
      HttpAnswer answer = post(body, kJson, protocol);
      EXPECT_EQ(answer.status, 200) << protocol_name(protocol) << " " << answer.body;
    }
  }
  std::vector<RecordedRequest> seen = remote_.requests();
  ASSERT_EQ(seen.size(), 4u);
  // The posts go body 0, body 1 per protocol, so seen[i] matches bodies[i % 2].
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].body, bodies[i % 2]) << i;
}

TEST_F(ChatRoad, DefaultUpstreamGetsTheClientsOwnCredentialWhenItIsPrintable) {
  start();
  remote_.on("/default/chat/completions", json_answer(200, answer_with_usage(1, 2)));
  struct Case {
    std::vector<std::string> headers;  // besides the content type
    std::optional<std::string> forwarded;
  };
  // A printable value is forwarded as is, an empty one as empty; a non-ASCII value or no header
  // forwards nothing.
  const std::vector<Case> cases = {
      {{"authorization: Bearer mine"}, "Bearer mine"},
      {{"authorization;"}, ""},  // curl's way of sending an empty value
      {{"authorization: Bearer caf\xc3\xa9"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    remote_.clear();
    remote_.on("/default/chat/completions", json_answer(200, answer_with_usage(1, 2)));
    std::vector<std::string> headers = kJson;
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    HttpAnswer answer = post(chat_body("other-model", "hello"), headers);
    EXPECT_EQ(answer.status, 200);
    std::vector<RecordedRequest> seen = remote_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/default/chat/completions");
    EXPECT_EQ(seen[0].header("authorization"), c.forwarded)
        << (c.headers.empty() ? "none" : c.headers[0]);
    EXPECT_FALSE(seen[0].header("user-agent").has_value());
  }
  // The per_model object is passed as the stats, so "other-model" is read as a group; all four
  // cases count.
  EXPECT_EQ(counter(stats().at("per_model").as_object(), "other-model", "requests"), 4u);
}

// What a broken or hostile upstream gives: the client gets the answer or a 502,
// and nothing is counted twice or left open.
TEST_F(ChatRoad, UpstreamThatAnswersBadlyGivesTheRelayedAnswerOrA502) {
  // Connections succeed but no answer head ever comes, so only the time-out ends them.
  HeldPort silent;  // accepts connections into its backlog and never answers
  ChatSetup setup;
  // A 1 s time-out keeps the stalled cases short.
  setup.upstream_timeout_secs = 1;
  setup.upstream_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/silent";
  start(setup);

  ScriptedResponse html = json_answer(503, "<html><body>Service Unavailable</body></html>",
                                      {{"x-ratelimit-limit", "7"}});
  // The content type json_answer put first is changed to HTML.
  html.headers[0].value = "text/html";
  ScriptedResponse cut = json_answer(200, answer_with_usage(1, 1));
  cut.end = ResponseEnd::Cut;
  ScriptedResponse stalled_body = json_answer(200, "");
  stalled_body.chunks = {{R"({"id":)", 0ms}};
  stalled_body.end = ResponseEnd::Stall;
  ScriptedResponse stalled_head = json_answer(200, answer_with_usage(1, 1));
  // Far past the 1 s time-out, so the head never arrives in time.
  stalled_head.delay = 30s;
  std::string big(2 * 1024 * 1024, 'x');
  ScriptedResponse garbage = json_answer(200, "\x01\x02not json at all\xff");

  struct Case {
    std::string name;
    std::string model;
    ScriptedResponse response;
    long status;
    std::string body_or_message;  // the relayed body, or the 502's message after the prefix
  };
  // "silent-model" is not a keyed model, so it goes to the default upstream, here the silent port.
  const std::vector<Case> cases = {
      {"html page", "gpt-keyed", html, 503, "<html><body>Service Unavailable</body></html>"},
      {"garbage", "gpt-keyed", garbage, 200, "\x01\x02not json at all\xff"},
      {"two megabytes", "gpt-keyed", json_answer(200, big), 200, big},
      {"cut body", "gpt-keyed", cut, 502, "Failed to read upstream response: "},
      {"stall in the body", "gpt-keyed", stalled_body, 502, "Failed to read upstream response: "},
      {"stall before the head", "gpt-keyed", stalled_head, 502, "Failed to call upstream: "},
      {"nothing at all", "silent-model", {}, 502, "Failed to call upstream: "},
  };
  for (const Case& c : cases) {
    remote_.clear();
    remote_.on("/keyed/chat/completions", c.response);
    HttpAnswer answer = post(chat_body(c.model, "hello"));
    EXPECT_EQ(answer.status, c.status) << c.name;
    // Relayed answers and the proxy's 502 alike come with the JSON type, even the HTML page.
    EXPECT_EQ(answer.header("content-type"), "application/json") << c.name;
    if (c.status != 502) {
      // Compared with == so a 2 MiB mismatch prints only its size.
      EXPECT_TRUE(answer.body == c.body_or_message) << c.name << ": " << answer.body.size();
      continue;
    }
    boost::json::value error = boost::json::parse(answer.body);
    EXPECT_EQ(error.at("error").at("code").as_string(), "UPSTREAM_ERROR") << c.name;
    std::string message(error.at("error").at("message").as_string());
    // The message has the expected prefix and some detail after it.
    EXPECT_TRUE(message.starts_with("Upstream error: " + c.body_or_message)) << c.name << message;
    EXPECT_GT(message.size(), ("Upstream error: " + c.body_or_message).size()) << c.name;
  }
  // The stalled and cut transfers were given up: their connections are closed.
  EXPECT_TRUE(StandInService::wait_until([&] { return remote_.aborted_responses() >= 2; }))
      << remote_.aborted_responses();

  boost::json::object after = stats();
  // All seven count as processed, failures included.
  EXPECT_EQ(after.at("requests_processed").as_int64(), 7);
  // None of the three relayed bodies is JSON, and the failures count nothing.
  EXPECT_EQ(counter(after, "remote", "requests"), 0u);
  EXPECT_EQ(counter(after, "remote", "input_tokens"), 0u);
  const boost::json::object& model = after.at("per_model").at("gpt-keyed").as_object();
  // None of the relayed answers gives a counted request, yet the HTML page's rate-limit header is
  // still kept.
  EXPECT_EQ(model.at("requests").as_int64(), 0);
  EXPECT_EQ(boost::json::serialize(model.at("rate_limits")), R"({"x-ratelimit-limit":"7"})");
  // The silent upstream never answered, so that model has no entry.
  EXPECT_FALSE(after.at("per_model").as_object().contains("silent-model"));

  std::vector<std::string> errors = messages_of(server_lines(), "ERROR");
  // Only the two cases whose head never came log an ERROR; the cut and stalled bodies do not.
  // body_bytes=~5 is the length of "hello".
  ASSERT_EQ(errors.size(), 2u) << proxy_->out();
  EXPECT_TRUE(matches(
      errors[0], R"(Non-stream connect failed \(model=gpt-keyed elapsed=\d+\.\ds body_bytes=~5 )"
                 R"(connect=false timeout=true\): .+)"))
      << errors[0];
  EXPECT_TRUE(matches(
      errors[1], R"(Non-stream connect failed \(model=silent-model elapsed=\d+\.\ds body_bytes=~5 )"
                 R"(connect=false timeout=true\): .+)"))
      << errors[1];
  std::vector<std::string> info = messages_of(server_lines(), "INFO");
  size_t completions = 0;
  for (const std::string& line : info)
    if (line.starts_with("Non-stream complete")) ++completions;
  // One completion line for each relayed answer: the HTML page, the garbage and the 2 MiB body.
  EXPECT_EQ(completions, 3u) << proxy_->out();
}

TEST_F(ChatRoad, RefusedUpstreamIsAConnectFailureWithTheErrorChainInTheLog) {
  ChatSetup setup;
  // A port that nothing listens on, so the connect is refused and logged with connect=true.
  setup.keyed_url = "http://127.0.0.1:" + std::to_string(free_port()) + "/v1";
  start(setup);
  HttpAnswer answer = post(kPlainBody);
  EXPECT_EQ(answer.status, 502);
  boost::json::value error = boost::json::parse(answer.body);
  std::string message(error.at("error").at("message").as_string());
  EXPECT_TRUE(message.starts_with("Upstream error: Failed to call upstream: ")) << message;
  // The chain's separator must not be in the client's message.
  EXPECT_EQ(message.find("\xe2\x86\x92"), std::string::npos) << "the chain is for the log only";

  ASSERT_TRUE(wait_for_line("Non-stream connect failed"));
  std::vector<std::string> errors = messages_of(server_lines(), "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  // body_bytes: "hello there" is 11 bytes.
  EXPECT_TRUE(matches(errors[0], R"(Non-stream connect failed \(model=gpt-keyed elapsed=\d+\.\ds )"
                                 R"(body_bytes=~11 connect=true timeout=false\): .+)"))
      << errors[0];
  std::string text =
      message.substr(std::string("Upstream error: Failed to call upstream: ").size());
  // The text after the prefix in the client's message must also be in the log line.
  EXPECT_NE(errors[0].find(text), std::string::npos) << "the chain starts with the error's text";
  boost::json::object after = stats();
  EXPECT_EQ(after.at("requests_processed").as_int64(), 1);
  // A failed connect leaves no per-model entry.
  EXPECT_TRUE(after.at("per_model").as_object().empty());
}

// ---- Bypass ----

TEST_F(ChatRoad, BypassGoesRemoteWithoutLoggingAndCountsAsBypass) {
  start();
  remote_.on("/default/chat/completions",
             json_answer(200, answer_with_usage(4, 6),
                         {{"x-request-id", "req-9"}, {"x-ratelimit-tokens", "99"}}));
  struct Case {
    std::string value;
    bool bypass;
  };
  // Only "true" in any letter case bypasses; every other value goes the usual road.
  const std::vector<Case> cases = {
      {"true", true}, {"TRUE", true},     {"tRuE", true},   {"1", false},
      {"yes", false}, {"trueish", false}, {"false", false},
  };
  size_t bypassed = 0;
  for (const Case& c : cases) {
    local_.clear();
    local_.on("/v1/chat/completions", json_answer(200, answer_with_usage(1, 1)));
    remote_.clear();
    remote_.on("/default/chat/completions",
               json_answer(200, answer_with_usage(4, 6),
                           {{"x-request-id", "req-9"}, {"x-ratelimit-tokens", "99"}}));
    // Named the local model: only the bypass header sends it remote.
    HttpAnswer answer = post(chat_body("local-model", "hello"),
                             {"content-type: application/json", "x-tollmark-bypass: " + c.value});
    EXPECT_EQ(answer.status, 200) << c.value;
    EXPECT_EQ(remote_.request_count(), c.bypass ? 1u : 0u) << c.value;
    EXPECT_EQ(local_.request_count(), c.bypass ? 0u : 1u) << c.value;
    if (c.bypass) {
      ++bypassed;
      // A bypassed answer keeps its rate-limit header but gets no request id header.
      EXPECT_FALSE(answer.header("x-tollmark-request-id").has_value());
      EXPECT_EQ(answer.values("x-ratelimit-tokens"), std::vector<std::string>{"99"});
      // The body goes on unchanged, even though it names the local model.
      EXPECT_EQ(remote_.requests()[0].body, chat_body("local-model", "hello"));
    }
  }
  boost::json::object after = stats();
  // Three cases bypass; they count as bypass requests, not as requests, yet add 4 and 6 tokens
  // each.
  EXPECT_EQ(counter(after, "remote", "bypass_requests"), bypassed);
  EXPECT_EQ(counter(after, "remote", "requests"), 0u);
  EXPECT_EQ(counter(after, "remote", "input_tokens"), 4 * bypassed);
  EXPECT_EQ(counter(after, "remote", "output_tokens"), 6 * bypassed);
  const boost::json::object& model = after.at("per_model").at("local-model").as_object();
  // All seven posts count for the model, the three bypassed and the four answered locally.
  EXPECT_EQ(model.at("requests").as_int64(), static_cast<int64_t>(cases.size()));
  EXPECT_EQ(boost::json::serialize(model.at("rate_limits")), R"({"x-ratelimit-tokens":"99"})");

  std::vector<LogLine> lines = server_lines();
  size_t bypass_lines = 0;
  for (const LogLine& line : lines) {
    // Neither road logs a "Non-stream" line here; only the request line shows bypass=true.
    EXPECT_EQ(line.message.find("Non-stream"), std::string::npos) << line.message;
    if (line.message.ends_with("bypass=true")) ++bypass_lines;
  }
  EXPECT_EQ(bypass_lines, bypassed);
}

TEST_F(ChatRoad, BypassedAnswerThatIsNotJsonIsCountedWithoutTokensAndFailuresAre502) {
  ChatSetup setup;
  setup.upstream_timeout_secs = 1;
  start(setup);
  ScriptedResponse html = json_answer(502, "<html>bad gateway</html>");
  ScriptedResponse cut = json_answer(200, answer_with_usage(3, 3));
  cut.end = ResponseEnd::Cut;
  // Queued answers are taken in order, one per request.
  remote_.enqueue(html);
  remote_.enqueue(cut);
  const std::vector<std::string> headers = {"content-type: application/json",
                                            "x-tollmark-bypass: true"};
  HttpAnswer first = post(kPlainBody, headers);
  // The upstream's own 502 is relayed with its body; the second 502 is the proxy's after the cut
  // read.
  EXPECT_EQ(first.status, 502);
  EXPECT_EQ(first.body, "<html>bad gateway</html>");
  HttpAnswer second = post(kPlainBody, headers);
  EXPECT_EQ(second.status, 502);
  EXPECT_NE(second.body.find("Upstream error: Failed to read upstream response: "),
            std::string::npos)
      << second.body;

  boost::json::object after = stats();
  // Only the relayed answer counts as a bypass, without tokens, and the cut read logs no ERROR.
  EXPECT_EQ(counter(after, "remote", "bypass_requests"), 1u);
  EXPECT_EQ(counter(after, "remote", "input_tokens"), 0u);
  EXPECT_TRUE(messages_of(server_lines(), "ERROR").empty());
}

TEST_F(ChatRoad, StreamedRequestGoesToTheStreamingRoadWhateverTheBypassHeader) {
  start();
  std::string body =
      R"({"model":"gpt-keyed","messages":[{"role":"user","content":"hi"}],"stream":true})";
  // The answer is not checked; no rule is set for the upstream.
  post(body, {"content-type: application/json", "x-tollmark-bypass: true"});
  ASSERT_TRUE(wait_for_line("Chat completion request"));
  EXPECT_EQ(server_lines()[0].message,
            "Chat completion request: model=gpt-keyed, messages=1, stream=true, bypass=true");
  boost::json::object after = stats();
  EXPECT_EQ(after.at("requests_processed").as_int64(), 1);
  // The streaming road does not count a bypass, though the request line still shows bypass=true.
  EXPECT_EQ(counter(after, "remote", "bypass_requests"), 0u);
  EXPECT_EQ(counter(after, "remote", "requests"), 0u);
}

// ---- The local model by name ----

TEST_F(ChatRoad, RequestNamingTheLocalModelGoesThereUnchanged) {
  start();
  const std::string body =
      R"({"model":"local-model","messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":"hello there"}],"temperature":0.5,"x_top":1})";
  struct Case {
    ScriptedResponse response;
    bool counted;
  };
  ScriptedResponse html = json_answer(500, "<html>oops</html>");
  html.headers[0].value = "text/html";
  // The second flag marks the answers that count: JSON, even as an error or with no choices,
  // counts; the HTML page does not.
  const std::vector<Case> cases = {
      {json_answer(200, answer_with_usage(7, 3),
                   {{"x-ratelimit-limit", "1"}, {"x-request-id", "local-id"}}),
       true},
      {json_answer(400, R"({"error":"context length exceeded"})"), true},
      {html, false},
      {json_answer(200, R"({"choices":[]})"), true},
  };
  for (const Case& c : cases) {
    local_.clear();
    local_.on("/v1/chat/completions", c.response);
    HttpAnswer answer = post(body, {"content-type: application/json",
                                    "authorization: Bearer client-key", "x-custom: 1"});
    // The local answer comes back as is, without its rate-limit or request id headers.
    EXPECT_EQ(answer.status, c.response.status);
    EXPECT_EQ(answer.body, c.response.body);
    EXPECT_EQ(answer.values("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_TRUE(answer.values("x-ratelimit-limit").empty());
    EXPECT_FALSE(answer.header("x-tollmark-request-id").has_value());
    std::vector<RecordedRequest> seen = local_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].body, body);
    // None of the client's headers reach the local model; only the content type is sent.
    EXPECT_FALSE(seen[0].header("authorization").has_value());
    EXPECT_FALSE(seen[0].header("user-agent").has_value());
    EXPECT_FALSE(seen[0].header("x-custom").has_value());
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
  }
  EXPECT_EQ(remote_.request_count(), 0u);
  boost::json::object after = stats();
  EXPECT_EQ(counter(after, "llm", "requests"), 3u);
  // Only the first answer carries usage: 7 and 3.
  EXPECT_EQ(counter(after, "llm", "input_tokens"), 7u);
  EXPECT_EQ(counter(after, "llm", "output_tokens"), 3u);
  EXPECT_EQ(counter(after, "remote", "requests"), 0u);
  const boost::json::object& model = after.at("per_model").at("local-model").as_object();
  EXPECT_EQ(model.at("requests").as_int64(), 3);
  EXPECT_TRUE(model.at("rate_limits").as_object().empty());

  std::vector<std::string> info = messages_of(server_lines(), "INFO");
  // Four requests, each with a request line and a completion line, the uncounted HTML answer
  // included.
  ASSERT_EQ(info.size(), 8u) << proxy_->out();
  EXPECT_EQ(info[0],
            "Chat completion request: model=local-model, messages=2, stream=false, bypass=false");
  EXPECT_TRUE(matches(info[1], R"(Local LLM complete \(model=local-model elapsed=\d+\.\ds\))"))
      << info[1];
}

TEST_F(ChatRoad, LocalModelByNameThatFailsGives502AndNoRemoteCall) {
  ChatSetup setup;
  setup.upstream_timeout_secs = 1;
  start(setup);
  ScriptedResponse cut = json_answer(200, answer_with_usage(1, 1));
  cut.end = ResponseEnd::Cut;
  // The local answer is cut off mid-body, so reading it fails.
  local_.enqueue(cut);
  HttpAnswer answer = post(chat_body("local-model", "list the files"));
  EXPECT_EQ(answer.status, 502);
  EXPECT_NE(answer.body.find(R"("code":"UPSTREAM_ERROR")"), std::string::npos);
  EXPECT_NE(answer.body.find("Upstream error: Failed to read local LLM response: "),
            std::string::npos)
      << answer.body;
  EXPECT_EQ(remote_.request_count(), 0u);
  // A read failure gives a 502 without a fallback, an ERROR line or a count.
  EXPECT_TRUE(messages_of(server_lines(), "ERROR").empty()) << "a read failure is not logged";
  EXPECT_EQ(counter(stats(), "llm", "requests"), 0u);
}

TEST_F(ChatRoad, UnreachableLocalModelByNameLogsTheFailure) {
  struct Case {
    std::string endpoint;
    std::string flags;
  };
  // A refused port sets connect=true; an endpoint without a scheme sets neither flag.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(free_port()) + "/v1/chat/completions",
       "connect=true timeout=false"},
      {"localhost-without-scheme", "connect=false timeout=false"},
  };
  for (const Case& c : cases) {
    ChatSetup setup;
    setup.llm_endpoint = c.endpoint;
    start(setup);
    HttpAnswer answer = post(chat_body("local-model", "hello"));
    EXPECT_EQ(answer.status, 502) << c.endpoint;
    EXPECT_NE(answer.body.find("Upstream error: Failed to call local LLM: "), std::string::npos)
        << answer.body;
    ASSERT_TRUE(wait_for_line("Local LLM failed"));
    std::vector<std::string> errors = messages_of(server_lines(), "ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(matches(errors[0], R"(Local LLM failed \(model=local-model elapsed=\d+\.\ds )" +
                                       c.flags + R"(\): .+)"))
        << errors[0];
    EXPECT_EQ(remote_.request_count(), 0u);
    // Each case stops its proxy before the next start writes a new configuration into the same
    // directory.
    proxy_.reset();
  }
}

// ---- Fast routing ----

TEST_F(ChatRoad, FastRoutingTrimsAndSendsTheLocalModelItsOwnName) {
  ChatSetup setup;
  setup.max_context = 400;  // a budget of 300: 600 bytes of cost with the system message's
  start(setup);
  const std::string old(500, 'a');
  const std::string body =
      R"({"model":"gpt-keyed","messages":[{"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":")" +
      old +
      R"("},{"role":"assistant","content":"ok"},{"role":"user","content":"list the files"}],)"
      R"("max_tokens":9,"x_top":"kept"})";
  // The model is renamed, the long old turn and the answer to it are dropped, and the undeclared
  // keys stay.
  const std::string expected_local =
      R"({"model":"local-model","messages":[{"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":"list the files"}],"max_tokens":9,"x_top":"kept"})";
  local_.on("/v1/chat/completions", json_answer(500, R"({"error":"local trouble"})"));

  HttpAnswer answer = post(body, {"content-type: application/json", "authorization: Bearer k"});
  // A local 500 is relayed as the answer, with no fallback.
  EXPECT_EQ(answer.status, 500) << "a local answer of any status is the answer";
  EXPECT_EQ(answer.body, R"({"error":"local trouble"})");
  std::vector<RecordedRequest> seen = local_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, expected_local);
  EXPECT_FALSE(seen[0].header("authorization").has_value());
  EXPECT_EQ(remote_.request_count(), 0u);

  std::vector<std::string> info = messages_of(server_lines(), "INFO");
  ASSERT_GE(info.size(), 3u) << proxy_->out();
  EXPECT_EQ(info[0],
            "Chat completion request: model=gpt-keyed, messages=4, stream=false, bypass=false");
  // "list the files" is classified SHELL, a listed intent, and 2 of the 4 messages are kept.
  EXPECT_EQ(
      info[1],
      "Fast routing (non-stream): intent=SHELL conf=0.80 \xe2\x86\x92 local LLM, messages 2/4");
  EXPECT_TRUE(matches(info[2], R"(Local LLM complete \(model=local-model elapsed=\d+\.\ds\))"));
  boost::json::object after = stats();
  EXPECT_EQ(counter(after, "llm", "requests"), 1u);
  EXPECT_EQ(counter(after.at("per_model").as_object(), "local-model", "requests"), 1u);
}

TEST_F(ChatRoad, HugeLocalContextDoesNotWrapTheBudgetToNothing) {
  ChatSetup setup;
  setup.max_context = 6148914691236517206;  // three times this is 2 past the 64-bit range
  start(setup);
  local_.on("/v1/chat/completions", json_answer(200, answer_with_usage(1, 1)));
  HttpAnswer answer = post(chat_body("gpt-keyed", "list the files"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(local_.request_count(), 1u);
  EXPECT_EQ(remote_.request_count(), 0u);
  // Nothing is dropped: the one message fits.
  ASSERT_TRUE(wait_for_line("local LLM, messages 1/1"));
}

TEST_F(ChatRoad, FastRoutingFallsBackToRemoteWithTheClientsRequest) {
  ChatSetup setup;
  setup.upstream_timeout_secs = 1;
  start(setup);
  const std::string body =
      R"({"model":"gpt-keyed","messages":[{"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":"list the files"}]})";
  remote_.on("/keyed/chat/completions", json_answer(200, answer_with_usage(2, 2)));
  ScriptedResponse cut = json_answer(200, answer_with_usage(1, 1));
  cut.end = ResponseEnd::Cut;
  ScriptedResponse stalled = json_answer(200, answer_with_usage(1, 1));
  stalled.delay = 30s;
  // The first post meets a cut body, the second a 30 s delay past the 1 s time-out.
  local_.enqueue(cut);
  local_.enqueue(stalled);

  for (int i = 0; i < 2; ++i) {
    HttpAnswer answer = post(body);
    EXPECT_EQ(answer.status, 200) << i;
    EXPECT_EQ(answer.body, answer_with_usage(2, 2));
  }
  std::vector<RecordedRequest> seen = remote_.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The fallback sends the client's own body, model name included.
  for (const RecordedRequest& request : seen) EXPECT_EQ(request.body, body);
  EXPECT_EQ(local_.request_count(), 2u);

  std::vector<std::string> warn = messages_of(server_lines(), "WARN");
  ASSERT_EQ(warn.size(), 2u) << proxy_->out();
  EXPECT_TRUE(
      warn[0].starts_with("Fast routing (non-stream): local LLM unavailable (Upstream "
                          "error: Failed to read local LLM response: "))
      << warn[0];
  EXPECT_TRUE(warn[0].ends_with("), falling back to remote"));
  EXPECT_TRUE(
      warn[1].starts_with("Fast routing (non-stream): local LLM unavailable (Upstream error: "
                          "Failed to call local LLM: "))
      << warn[1];
  // Only the time-out logs an ERROR; the read failure shows just in its WARN line.
  std::vector<std::string> errors = messages_of(server_lines(), "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(matches(
      errors[0],
      R"(Local LLM failed \(model=local-model elapsed=\d+\.\ds connect=false timeout=true\): .+)"))
      << errors[0];

  boost::json::object after = stats();
  // Neither local try is counted, and the local model gets no entry.
  EXPECT_EQ(counter(after, "llm", "requests"), 0u);
  EXPECT_EQ(counter(after, "remote", "requests"), 2u);
  EXPECT_FALSE(after.at("per_model").as_object().contains("local-model"));
}

TEST_F(ChatRoad, FastRoutingWithNothingButSystemMessagesLeftGoesRemote) {
  ChatSetup setup;
  // So small that no message fits, with or without a system message.
  setup.max_context = 4;
  start(setup);
  remote_.on("/keyed/chat/completions", json_answer(200, answer_with_usage(2, 2)));
  const std::vector<std::string> bodies = {
      R"({"model":"gpt-keyed","messages":[{"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":"list the files"}]})",
      R"({"model":"gpt-keyed","messages":[{"role":"user","content":"list the files"}]})",
  };
  for (const std::string& body : bodies) {
    HttpAnswer answer = post(body);
    EXPECT_EQ(answer.status, 200);
  }
  EXPECT_EQ(local_.request_count(), 0u);
  std::vector<RecordedRequest> seen = remote_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, bodies[0]);
  EXPECT_EQ(seen[1].body, bodies[1]);
  std::vector<std::string> info = messages_of(server_lines(), "INFO");
  // Three lines per post: the request, the fallback and the completion.
  ASSERT_EQ(info.size(), 6u) << proxy_->out();
  EXPECT_EQ(info[1],
            "Fast routing (non-stream): intent=SHELL conf=0.80 \xe2\x80\x94 all 2 messages exceed "
            "local budget, falling back");
  EXPECT_EQ(info[4],
            "Fast routing (non-stream): intent=SHELL conf=0.80 \xe2\x80\x94 all 1 messages exceed "
            "local budget, falling back");
}

TEST_F(ChatRoad, UnlistedOrUncertainIntentsGoRemote) {
  ChatSetup setup;
  setup.fast_local_intents = "[]";
  start(setup);
  remote_.on("/keyed/chat/completions", json_answer(200, answer_with_usage(1, 1)));
  post(chat_body("gpt-keyed", "list the files"));
  EXPECT_EQ(local_.request_count(), 0u);
  EXPECT_EQ(remote_.request_count(), 1u);
  proxy_.reset();

  start();  // "shell" only: META (0.9) is not listed, UNKNOWN (0.3) is not sure
  post(chat_body("gpt-keyed", "who are you"));
  post(chat_body("gpt-keyed", "hello"));
  EXPECT_EQ(local_.request_count(), 0u);
  // remote_ keeps its record across restarts: 1 from the first proxy and 2 from the second.
  EXPECT_EQ(remote_.request_count(), 3u);
  for (const LogLine& line : server_lines())
    EXPECT_FALSE(line.message.starts_with("Fast routing")) << line.message;
}

// ---- Log lines keep outside text harmless ----

TEST_F(ChatRoad, OutsideTextCannotForgeLogLines) {
  ChatSetup setup;
  setup.llm_endpoint = "http://127.0.0.1:" + std::to_string(free_port()) + "/v1";
  // Log lines also go to a file, checked at the end.
  setup.log_file = "proxy.log";
  start(setup);
  remote_.on("/default/chat/completions", json_answer(200, answer_with_usage(1, 1)));
  // A right-to-left override would show "exe.txt" as "txt.exe".
  const std::string model =
      R"(evil\n2026-01-01T00:00:00.000000Z  INFO ThreadId(01) tollmark::server: forged \u001b[2J caf\u00e9 \u202etxt.exe)";
  post(chat_body(model, "hello"));
  ASSERT_TRUE(wait_for_line("Non-stream complete"));
  std::vector<LogLine> lines = server_lines();
  ASSERT_EQ(lines.size(), 2u) << proxy_->out();
  // Control characters and the override are shown escaped, while é stays as its UTF-8 bytes, so
  // the forged line stays inside one line.
  const std::string shown =
      "Chat completion request: model=evil\\n2026-01-01T00:00:00.000000Z  INFO ThreadId(01) "
      "tollmark::server: forged \\u{1b}[2J caf\xc3\xa9 \\u{202e}txt.exe, messages=1, "
      "stream=false, bypass=false";
  EXPECT_EQ(lines[0].message, shown);
  EXPECT_EQ(proxy_->out().find('\x1b'), std::string::npos);
  EXPECT_EQ(proxy_->out().find("\u202e"), std::string::npos);

  // The log file gets the same text; it is written by its own thread.
  std::string file_text;
  // Polls for up to 200 × 20 ms = 4 s for a file whose name starts "proxy.log.".
  for (int i = 0; i < 200 && file_text.find("Non-stream complete") == std::string::npos; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(cwd_.path())) {
      if (entry.path().filename().string().starts_with("proxy.log.")) {
        file_text = read_file(entry.path().string());
      }
    }
    if (file_text.find("Non-stream complete") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The file has the same escaped text, on a line of its own.
  EXPECT_NE(file_text.find("tollmark::server: " + shown + "\n"), std::string::npos) << file_text;
  EXPECT_EQ(file_text.find("\u202e"), std::string::npos);
}

// ---- Answer headers with control characters ----

TEST_F(ChatRoad, RequestIdWithAControlCharacterIsNotCopied) {
  start();
  remote_.on("/keyed/chat/completions",
             json_answer(200, answer_with_usage(1, 1), {{"x-request-id", "req\x01id"}}));
  HttpAnswer answer = post(kPlainBody);
  EXPECT_EQ(answer.status, 200);
  // The value is printed only when the check fails.
  EXPECT_FALSE(answer.header("x-tollmark-request-id").has_value())
      << *answer.header("x-tollmark-request-id");
}

// ---- A client that goes away ----

// One request on a connection of its own, which the client closes without
// waiting for the answer.
class Caller {
 public:
  Caller(unsigned short port, const std::string& body) {
    // Close-on-exec keeps the socket out of processes the tests start.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string request =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\ncontent-type: application/json\r\n"
        "content-length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ~Caller() { hang_up(); }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;
  // The descriptor is reset to -1, so a second call or the destructor does not close it again.
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Whoever the request waits for when the client hangs up, its going is no
// failure: no failure line, no fallback to another service, no probe.
TEST_F(ChatRoad, AClientThatLeavesWhileItsAnswerIsAwaitedLeavesNoFailureFallbackOrProbe) {
  ScriptedResponse held = json_answer(200, answer_with_usage(1, 1));
  held.delay = 30s;
  ScriptedResponse head_only = json_answer(400, "");
  head_only.body.clear();
  head_only.chunks = {{"", 0ms}};
  head_only.end = ResponseEnd::Stall;
  ScriptedResponse failure_head_only = head_only;
  failure_head_only.status = 500;
  const std::string stream = R"(,"stream":true})";
  // Swaps the closing brace for the stream flag: ...}]} becomes ...}],"stream":true}.
  auto streamed = [&](const std::string& model, const std::string& text) {
    std::string body = chat_body(model, text);
    return body.substr(0, body.size() - 1) + stream;
  };
  struct Case {
    std::string name;
    std::string body;
    std::optional<ScriptedResponse> local;   // for the local model's path
    std::optional<ScriptedResponse> remote;  // for the default upstream's path
    bool remote_waits;                       // else the local model is waited for
    std::size_t remote_requests;
    std::vector<std::string> logged;  // WARN and ERROR lines from before the wait
  };
  // In the overflow case the local model's context error sends the request to the default
  // upstream, whose 500 body never ends; the three lines before the hang-up are expected.
  const std::vector<Case> cases = {
      {"streamed, remote", streamed("gpt-other", "hello there"), {}, held, true, 1, {}},
      {"streamed, local by name", streamed("local-model", "hello there"), held, {}, false, 0, {}},
      {"streamed, fast-routed", streamed("gpt-other", "list the files"), held, {}, false, 0, {}},
      {"streamed, local 400 whose body is awaited",
       streamed("local-model", "hello there"),
       head_only,
       {},
       false,
       0,
       {}},
      {"streamed, overflow fallback whose failure body is awaited",
       streamed("local-model", "hello there"),
       json_answer(400, R"({"error":"context length exceeded"})"),
       failure_head_only,
       true,
       1,
       {"Local LLM 400 (model=local-model): ", "Context overflow ", "Fallback request: "}},
      {"whole, remote", chat_body("gpt-other", "hello there"), {}, held, true, 1, {}},
      {"whole, local by name", chat_body("local-model", "hello there"), held, {}, false, 0, {}},
      {"whole, fast-routed", chat_body("gpt-other", "list the files"), held, {}, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local_.clear();
    remote_.clear();
    if (c.local) local_.on("/v1/chat/completions", *c.local);
    if (c.remote) remote_.on("/default/chat/completions", *c.remote);
    // Answers the bypassed follow-up post, which names "gpt-keyed".
    remote_.on("/keyed/chat/completions", json_answer(200, answer_with_usage(1, 1)));
    start();
    StandInService& awaited = c.remote_waits ? remote_ : local_;
    const std::size_t aborted = awaited.aborted_responses();
    {
      Caller caller(port_, c.body);
      ASSERT_TRUE(StandInService::wait_until([&] { return awaited.request_count() == 1; }));
      caller.hang_up();
      ASSERT_TRUE(StandInService::wait_until([&] { return awaited.aborted_responses() > aborted; }))
          << "the send outlived its client";
    }
    // A request after it, whose lines come after whatever the first one logs.
    EXPECT_EQ(post(chat_body("gpt-keyed", "after"),
                   {"content-type: application/json", "x-tollmark-bypass: true"})
                  .status,
              200);
    // The follow-up's request line comes after whatever the first request logged.
    ASSERT_TRUE(wait_for_line("model=gpt-keyed, messages=1"));
    std::vector<std::string> logged;
    for (const LogLine& line : server_lines()) {
      EXPECT_EQ(line.message.find("TCP probe"), std::string::npos) << line.message;
      if (line.level != "INFO") logged.push_back(line.message);
    }
    EXPECT_EQ(logged.size(), c.logged.size()) << proxy_->out();
    for (std::size_t i = 0; i < std::min(logged.size(), c.logged.size()); ++i)
      EXPECT_TRUE(logged[i].starts_with(c.logged[i])) << logged[i];
    std::size_t to_default = 0;
    for (const RecordedRequest& request : remote_.requests())
      if (request.target.starts_with("/default")) ++to_default;
    // Any extra "/default" request means a fallback was tried after the client left.
    EXPECT_EQ(to_default, c.remote_requests) << "a fallback followed";
    EXPECT_EQ(local_.request_count(), c.local ? 1u : 0u);
    proxy_.reset();
  }
}

}  // namespace
}  // namespace tollmark::test
