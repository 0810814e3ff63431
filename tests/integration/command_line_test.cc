// The command line of the real binary: help, version and usage errors, their
// streams and exit codes, and that none of them reads a configuration.

#include <gtest/gtest.h>

#include "harness.h"

namespace tollmark::test {
namespace {

constexpr const char* kHelp =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs\n"
    "\n"
    "Usage: tollmark [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -c, --config <CONFIG>        Configuration file path [default: tollmark.yaml]\n"
    "  -l, --log-level <LOG_LEVEL>  Log level (trace, debug, info, warn, error)\n"
    "  -h, --help                   Print help\n"
    "  -V, --version                Print version\n";

// An empty working folder: a start-up that read a configuration would fail
// there with exit code 1.
Finished run_in_empty_folder(std::vector<std::string> args,
                             std::map<std::string, std::string> env = {}) {
  TempDir cwd;
  return run_to_end({.args = std::move(args), .cwd = cwd.path(), .env = std::move(env)});
}

TEST(CommandLine, HelpAndVersionPrintOnStandardOutputAndExitZero) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--help"}, kHelp},
      {{"-h"}, kHelp},
      {{"--version"}, "tollmark 0.1.0\n"},
      {{"-V"}, "tollmark 0.1.0\n"},
      {{"--config", "missing.yaml", "-V"}, "tollmark 0.1.0\n"},
  };
  for (const Case& c : cases) {
    Finished run = run_in_empty_folder(c.args);
    EXPECT_EQ(run.exit_code, 0) << c.args[0];
    EXPECT_EQ(run.out, c.out) << c.args[0];
    EXPECT_EQ(run.err, "") << c.args[0];
  }
}

TEST(CommandLine, UsageErrorsPrintOnTheErrorStreamAndExitTwo) {
  const std::string tail = "\n\nUsage: tollmark [OPTIONS]\n\nFor more information, try '--help'.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--x"}, "error: unexpected argument '--x' found" + tail},
      {{"extra"}, "error: unexpected argument 'extra' found" + tail},
      // A sequence cut short shows as one replacement character.
      {{"--Hello\xF0\x90\x80World"},
       "error: unexpected argument '--Hello\xEF\xBF\xBDWorld' found" + tail},
      {{"--config", "a.yaml", "--config", "b.yaml"},
       "error: the argument '--config <CONFIG>' cannot be used multiple times" + tail},
      {{"--log-level"},
       "error: a value is required for '--log-level <LOG_LEVEL>' but none was supplied\n\n"
       "For more information, try '--help'.\n"},
  };
  for (const Case& c : cases) {
    Finished run = run_in_empty_folder(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.args[0];
    EXPECT_EQ(run.out, "") << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
  }
}

TEST(CommandLine, ColoursOnlyWhenTheEnvironmentAsksForThemOffATerminal) {
  // The test's streams are files, not terminals: no colour unless forced.
  Finished plain = run_in_empty_folder({"--help"}, {{"TERM", "xterm-256color"}});
  EXPECT_EQ(plain.out, kHelp);

  Finished forced = run_in_empty_folder({"--help"}, {{"CLICOLOR_FORCE", "1"}});
  EXPECT_NE(forced.out, kHelp);
  EXPECT_NE(forced.out.find("\x1b[1m\x1b[4mUsage:\x1b[0m"), std::string::npos);
  EXPECT_EQ(strip_colour(forced.out), kHelp);

  Finished forced_error = run_in_empty_folder({"--x"}, {{"CLICOLOR_FORCE", "1"}});
  EXPECT_EQ(forced_error.exit_code, 2);
  EXPECT_TRUE(forced_error.err.starts_with("\x1b[1m\x1b[31merror:\x1b[0m"));

  Finished vetoed = run_in_empty_folder({"--help"}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(vetoed.out, kHelp);
}

}  // namespace
}  // namespace tollmark::test
