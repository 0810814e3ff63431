// Start-up of the real binary: its errors and exit codes, its log lines on
// standard output and in the daily file, and the log level.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "harness.h"

namespace tollmark::test {
namespace {

// A timestamp, the level five wide, the thread, the target and the message.
const std::string kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

std::regex stdout_line(const std::string& target, const std::string& message) {
  return std::regex(kStamp + "  INFO ThreadId\\(01\\) " + target + ": " + message);
}

std::regex file_line(const std::string& target, const std::string& message) {
  return std::regex(kStamp + "  INFO " + target + ": " + message);
}

std::string escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::string utc_date(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

void expect_startup_lines(const std::vector<std::string>& lines, const std::string& config_path,
                          unsigned short port) {
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], stdout_line("tollmark", "Starting TOLLMARK v0\\.1\\.0")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], stdout_line("tollmark", "Configuration loaded from: " + escaped(config_path))))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2],
      stdout_line("tollmark::server",
                  "Starting TOLLMARK proxy server on 127\\.0\\.0\\.1:" + std::to_string(port))))
      << lines[2];
}

TEST(Startup, AMissingConfigurationEndsWithTheNotFoundErrorAndExitOne) {
  TempDir cwd;
  Finished run = run_to_end({.cwd = cwd.path()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");  // logging does not exist yet
  EXPECT_EQ(run.err,
            "Error: NotFound(\"Configuration file not found: \\\"tollmark.yaml\\\". "
            "Create one from config/default.yaml\")\n");
}

TEST(Startup, AnInvalidConfigurationEndsWithItsValidationError) {
  TempDir cwd;
  cwd.write("tollmark.yaml", "server:\n  bind: \"\"\n");
  Finished run = run_to_end({.cwd = cwd.path()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Validation(\"server.bind must not be empty\")\n");
}

TEST(Startup, ABindAddressThatIsNoIpAddressEndsAfterTheTwoFirstLines) {
  TempDir cwd;
  cwd.write("tollmark.yaml", "server:\n  bind: \"localhost:8080\"\n");
  Finished run = run_to_end({.cwd = cwd.path(), .env = {{"NO_COLOR", "1"}}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "Error: Config(Validation(\"Invalid bind address: invalid socket address "
            "syntax\"))\n");
  auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_TRUE(std::regex_match(lines[1], stdout_line("tollmark",
                                                     "Configuration loaded from: "
                                                     "tollmark\\.yaml")));
}

TEST(Startup, AnAddressInUseIsLoggedThenEndsWithTheIoError) {
  TempDir cwd;
  HeldPort held;
  cwd.write("tollmark.yaml", config_text(held.port()));
  Finished run = run_to_end({.cwd = cwd.path(), .env = {{"NO_COLOR", "1"}}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "Error: Io(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })\n");
  expect_startup_lines(lines_of(run.out), "tollmark.yaml", held.port());
}

TEST(Startup, LogLinesOnStandardOutputWithoutColour) {
  TempDir cwd;
  unsigned short port = free_port();
  cwd.write("conf/proxy.yaml", config_text(port));
  Process proxy(
      {.args = {"--config", "conf/proxy.yaml"}, .cwd = cwd.path(), .env = {{"NO_COLOR", "1"}}},
      cwd.path());
  ASSERT_TRUE(wait_until_serving(port)) << proxy.err();
  ASSERT_TRUE(proxy.wait_for_out("proxy server on")) << proxy.out();
  EXPECT_EQ(proxy.out().find('\x1b'), std::string::npos);
  expect_startup_lines(lines_of(proxy.out()), "conf/proxy.yaml", port);
}

TEST(Startup, LogLinesAreColouredUnlessNoColorHoldsAText) {
  for (auto env : {std::map<std::string, std::string>{},
                   std::map<std::string, std::string>{{"NO_COLOR", ""}}}) {
    TempDir cwd;
    unsigned short port = free_port();
    cwd.write("tollmark.yaml", config_text(port));
    Process proxy({.cwd = cwd.path(), .env = env}, cwd.path());
    ASSERT_TRUE(wait_until_serving(port)) << proxy.err();
    ASSERT_TRUE(proxy.wait_for_out("proxy server on")) << proxy.out();
    std::string out = proxy.out();
    EXPECT_NE(out.find("\x1b["), std::string::npos);
    expect_startup_lines(lines_of(strip_colour(out)), "tollmark.yaml", port);
  }
}

TEST(Startup, TheLoadedLineNamesTheGivenPathAlsoWhenTheDefaultFileWasRead) {
  TempDir cwd;
  unsigned short port = free_port();
  cwd.write("config/default.yaml", config_text(port));
  Process proxy(
      {.args = {"--config", "absent.yaml"}, .cwd = cwd.path(), .env = {{"NO_COLOR", "1"}}},
      cwd.path());
  ASSERT_TRUE(wait_until_serving(port)) << proxy.err();
  ASSERT_TRUE(proxy.wait_for_out("proxy server on")) << proxy.out();
  expect_startup_lines(lines_of(proxy.out()), "absent.yaml", port);
}

TEST(Startup, TheLogLevelOptionReplacesTheConfiguredLevel) {
  struct Case {
    std::vector<std::string> args;
    std::string configured;
    size_t lines;
  };
  const Case cases[] = {
      {{}, "info", 3},
      {{"--log-level", "warn"}, "info", 0},
      {{"--log-level", "info"}, "error", 3},
      {{"--log-level", ""}, "info", 0},            // an empty filter passes nothing
      {{"--log-level", "verbose"}, "info", 0},     // a target of that name only
      {{"--log-level", "info=loud"}, "error", 3},  // unreadable: "info"
      {{"-l", "warn,tollmark::server=info"}, "info", 1},
      {{}, "error", 0},
  };
  for (const Case& c : cases) {
    TempDir cwd;
    unsigned short port = free_port();
    cwd.write("tollmark.yaml", config_text(port, "logging:\n  level: \"" + c.configured + "\"\n"));
    Process proxy({.args = c.args, .cwd = cwd.path(), .env = {{"NO_COLOR", "1"}}}, cwd.path());
    ASSERT_TRUE(wait_until_serving(port)) << proxy.err();
    // The listener may answer before the reader of standard output has taken
    // the lines written ahead of it.
    if (c.lines > 0) {
      EXPECT_TRUE(proxy.wait_for_out("proxy server on")) << proxy.out();
    }
    EXPECT_EQ(lines_of(proxy.out()).size(), c.lines)
        << (c.args.empty() ? "" : c.args.back()) << " over " << c.configured << ":\n"
        << proxy.out();
  }
}

TEST(Startup, TheLogFileCarriesTheDateSuffixAndNoThreadField) {
  TempDir cwd;
  unsigned short port = free_port();
  cwd.write("tollmark.yaml", config_text(port, "logging:\n  file: \"logs/proxy.log\"\n"));
  std::time_t before = std::time(nullptr);
  Process proxy({.cwd = cwd.path(), .env = {{"NO_COLOR", "1"}}}, cwd.path());
  ASSERT_TRUE(wait_until_serving(port)) << proxy.err();
  std::time_t after = std::time(nullptr);

  std::string path = cwd.file("logs/proxy.log." + utc_date(before));
  if (!file_exists(path)) path = cwd.file("logs/proxy.log." + utc_date(after));
  ASSERT_TRUE(file_exists(path));
  // The file is written by its own thread: wait for the third line.
  std::vector<std::string> lines;
  for (int i = 0; i < 200 && lines.size() < 3; ++i) {
    lines = lines_of(read_file(path));
    if (lines.size() < 3) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], file_line("tollmark", "Starting TOLLMARK v0\\.1\\.0")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[2], file_line("tollmark::server",
                                                   "Starting TOLLMARK proxy server on "
                                                   "127\\.0\\.0\\.1:" +
                                                       std::to_string(port))))
      << lines[2];
}

TEST(Startup, UpstreamKeysReachNoLogLineAndNoStatistics) {
  TempDir cwd;
  unsigned short port = free_port();
  const std::string key = "sk-integration-secret-4242";
  cwd.write("tollmark.yaml",
            config_text(port,
                        "logging:\n  level: \"trace\"\n  file: \"proxy.log\"\n"
                        "upstreams:\n  - name: \"u\"\n    url: \"https://u.example/v1\"\n"
                        "    api_key: \"" +
                            key + "\"\n    models: [\"m\"]\n"));
  Process proxy({.cwd = cwd.path()}, cwd.path());
  ASSERT_TRUE(wait_until_serving(port)) << proxy.err();
  HttpAnswer stats =
      fetch(Protocol::Http1, "GET", "http://127.0.0.1:" + std::to_string(port) + "/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body.find(key), std::string::npos);
  EXPECT_NE(stats.body.find(R"("has_api_key":true)"), std::string::npos);
  EXPECT_EQ(proxy.out().find(key), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(cwd.path())) {
    if (entry.path().filename() == "tollmark.yaml") continue;
    EXPECT_EQ(read_file(entry.path().string()).find(key), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace tollmark::test
