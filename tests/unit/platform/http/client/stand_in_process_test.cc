// The stand-in service as a separate process, as integration tests run it,
// checked through the HTTP client.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client_test_fixture.h"
#include "stand_in_script.h"

extern char** environ;

namespace tollmark::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class StandInProcessTest : public HttpClientTest {
 protected:
  StandInProcessTest() {
    char pattern[] = "/tmp/stand_in_XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~StandInProcessTest() override {
    stop();
    fs::remove_all(dir_);
  }

  // Starts the executable with a script and waits until it listens.
  unsigned short start(const std::string& script) {
    std::ofstream(dir_ / "script.json") << script;
    std::vector<std::string> args = {
        STAND_IN_SERVICE_PATH,    "--script", (dir_ / "script.json").string(),   "--port-file",
        (dir_ / "port").string(), "--record", (dir_ / "requests.jsonl").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_TRUE(StandInService::wait_until([&] { return fs::exists(dir_ / "port"); }));
    return static_cast<unsigned short>(std::stoi(read_file(dir_ / "port")));
  }

  // Stops the process; gives its exit status.
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  std::vector<boost::json::value> recorded() {
    std::vector<boost::json::value> out;
    std::istringstream lines(read_file(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(boost::json::parse(line));
    return out;
  }

  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(StandInProcessTest, AnswersByItsScriptAndRecordsEveryRequest) {
  auto port = start(R"({
    "paths": {
      "/v1/chat/completions": {
        "headers": [["content-type", "text/event-stream"], ["x-a", "1"], ["x-b", "b"], ["x-a", "2"]],
        "chunks": [{"data": "data: 1\n\n"}, {"data": "data: [DONE]\n\n", "delay_ms": 50}]
      }
    },
    "queue": [{"status": 503, "body": "busy"}]
  })");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto client = make_client();

  auto stream = send(client, post(base + "/v1/chat/completions?x=1", R"({"stream":true})",
                                  {{"authorization", "Bearer k"}}));
  ASSERT_TRUE(stream.ok()) << stream.error().debug();
  EXPECT_EQ(stream->status(), 200u);
  std::vector<std::string> values;
  for (const auto& h : stream->headers()) {
    if (h.name == "x-a" || h.name == "x-b") values.push_back(h.name + "=" + h.value);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"x-a=1", "x-b=b", "x-a=2"}));
  auto first = next_chunk(*stream);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->value_or(""), "data: 1\n\n");
  auto rest = read_all(*stream);
  ASSERT_TRUE(rest.ok()) << rest.error().debug();
  EXPECT_EQ(*rest, "data: [DONE]\n\n");

  // The queue answers once; then nothing is scripted.
  for (auto [status, body] : {std::pair{503u, "busy"}, std::pair{404u, "no scripted response"}}) {
    auto other = send(client, post(base + "/other"));
    ASSERT_TRUE(other.ok()) << other.error().debug();
    EXPECT_EQ(other->status(), status);
    auto text = read_all(*other);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, body);
  }

  auto requests = recorded();
  ASSERT_EQ(requests.size(), 3u);
  const auto& r = requests[0].as_object();
  EXPECT_EQ(r.at("method").as_string(), "POST");
  EXPECT_EQ(r.at("target").as_string(), "/v1/chat/completions?x=1");
  EXPECT_EQ(r.at("body").as_string(), R"({"stream":true})");
  bool saw_authorization = false;
  for (const auto& h : r.at("headers").as_array()) {
    if (h.as_array()[0].as_string() == "authorization") {
      saw_authorization = h.as_array()[1].as_string() == "Bearer k";
    }
  }
  EXPECT_TRUE(saw_authorization);
  EXPECT_EQ(requests[2].as_object().at("target").as_string(), "/other");

  int status = stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StandInScript, RefusesScriptsItCannotFollow) {
  const char* bad[] = {
      "not json",
      "[]",
      R"({"routes": {}})",
      R"({"queue": [{"end": "later"}]})",
      R"({"queue": [{"status": "200"}]})",
      R"({"paths": {"/x": {"headers": [["only-a-name"]]}}})",
      R"({"paths": {"/x": {"chunks": [{"data": "a", "delay_ms": -1}]}}})",
      R"({"paths": {"/x": {"colour": "red"}}})",
  };
  for (const char* script : bad) {
    auto parsed = test::parse_stand_in_script(script);
    EXPECT_FALSE(parsed.ok()) << script;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty()) << script;
    }
  }

  auto good = test::parse_stand_in_script(
      R"({"paths": {"/a": {"status": 201, "end": "cut", "delay_ms": 5,
                           "chunks": [{"data": "x", "repeat": 3, "delay_ms": 1}]}},
          "queue": [{"end": "stall"}, {}]})");
  ASSERT_TRUE(good.ok()) << good.error();
  ASSERT_EQ(good->paths.size(), 1u);
  const auto& a = good->paths[0].second;
  EXPECT_EQ(a.status, 201u);
  EXPECT_EQ(a.end, test::ResponseEnd::Cut);
  EXPECT_EQ(a.delay, 5ms);
  ASSERT_EQ(a.chunks.size(), 1u);
  EXPECT_EQ(a.chunks[0].repeat, 3u);
  ASSERT_EQ(good->queue.size(), 2u);
  EXPECT_EQ(good->queue[0].end, test::ResponseEnd::Stall);
  EXPECT_EQ(good->queue[1].status, 200u);
}

}  // namespace
}  // namespace tollmark::http
