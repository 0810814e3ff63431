/*
 * Checks the command-line parser and the colour decision used by the program's entry point.
 * parse_args takes the whole argument vector, program path first. It yields either the parsed
 * options or an error object that holds the text to print, the stream to print it on and the exit
 * code. The options are a config path with a default and an optional log level. Help and version
 * come back through that same error path with exit code zero, while usage errors use code two on
 * the error stream. Error texts render plain or styled, and stream_wants_colour picks which from a
 * terminal flag and an injected environment lookup.
 */
#include "main/args.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tollmark {
namespace {

// Prepends a fixed program path, as argv[0] would be, so each case lists only its options; the
// usage line shows just the last path component of it, here tollmark.
std::vector<std::string> command(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/tollmark");
  return words;
}

// The exact help text is compared whole, so any change of wording, column alignment or option
// order fails the help tests.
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

// With only the program path, config takes its default and log level stays unset rather than
// empty, a difference the empty-value cases below rely on.
TEST(ParseArgs, DefaultsWhenNoOptionIsGiven) {
  auto args = parse_args(command({}));
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->config, "tollmark.yaml");
  EXPECT_FALSE(args->log_level.has_value());
}

// Covers long and short spellings, values attached after = or straight after the short letter,
// values that look like options or are empty, and "--" that ends option parsing without being an
// argument itself; log level is free text, not checked against the listed levels.
TEST(ParseArgs, AcceptsEveryValueSpelling) {
  struct Case {
    std::vector<std::string> words;
    std::string config;
    std::optional<std::string> log_level;
  };
  const Case cases[] = {
      {{"-c", "a.yaml"}, "a.yaml", std::nullopt},
      {{"--config", "a.yaml"}, "a.yaml", std::nullopt},
      {{"--config=a.yaml"}, "a.yaml", std::nullopt},
      {{"-ca.yaml"}, "a.yaml", std::nullopt},
      {{"-c=a.yaml"}, "a.yaml", std::nullopt},
      {{"--config=a=b"}, "a=b", std::nullopt},
      {{"--config", "-"}, "-", std::nullopt},  // a lone dash is a value
      {{"--config="}, "", std::nullopt},
      {{"-l", "warn"}, "tollmark.yaml", "warn"},
      {{"--log-level", "verbose"}, "tollmark.yaml", "verbose"},  // any text
      {{"--log-level="}, "tollmark.yaml", ""},
      {{"--log-level", ""}, "tollmark.yaml", ""},
      {{"-l", "warn,tollmark::server=info", "-c", "x"}, "x", "warn,tollmark::server=info"},
      {{"--"}, "tollmark.yaml", std::nullopt},
  };
  // The first word of each case labels a failing assertion so the broken case can be found.
  for (const Case& c : cases) {
    auto args = parse_args(command(c.words));
    ASSERT_TRUE(args.ok()) << c.words[0];
    EXPECT_EQ(args->config, c.config) << c.words[0];
    EXPECT_EQ(args->log_level, c.log_level) << c.words[0];
  }
}

// Help and version come back as a non-ok result that prints to standard output with exit code
// zero. The "-c x -h --bogus" case shows parsing stops at help, so later words are never checked.
// "-Vh" and "-Vx" show a short cluster is read flag by flag, and the first flag that ends parsing
// wins even before an unknown letter.
TEST(ParseArgs, HelpAndVersionGoToStandardOutputWithExitZero) {
  struct Case {
    std::vector<std::string> words;
    std::string text;
  };
  const Case cases[] = {
      {{"--help"}, kHelp},
      {{"-h"}, kHelp},
      {{"-c", "x", "-h", "--bogus"}, kHelp},  // help ends parsing where it stands
      {{"-V"}, "tollmark 0.1.0\n"},
      {{"--version"}, "tollmark 0.1.0\n"},
      {{"-Vh"}, "tollmark 0.1.0\n"},
      {{"-Vx"}, "tollmark 0.1.0\n"},  // the flags of a cluster act in turn
  };
  for (const Case& c : cases) {
    auto args = parse_args(command(c.words));
    ASSERT_FALSE(args.ok()) << c.words[0];
    EXPECT_TRUE(args.error().to_stdout);
    EXPECT_EQ(args.error().exit_code, 0);
    EXPECT_EQ(args.error().text.render(false), c.text) << c.words[0];
  }
}

// usage and hint are the shared tail of these messages; a missing-value error carries only the
// hint, without the usage line.
TEST(ParseArgs, UsageErrorsGoToTheErrorStreamWithExitTwo) {
  const std::string usage = "\n\nUsage: tollmark [OPTIONS]";
  const std::string hint = "\n\nFor more information, try '--help'.\n";
  struct Case {
    std::vector<std::string> words;
    std::string text;
  };
  // "-xV" reports -x before V is reached, the reverse of "-Vx" above. A misspelt long option gets
  // a tip naming the close one. A repeated option is refused whichever spelling repeats it. An
  // option word after "-c" counts as a missing value, unlike a lone dash. Invalid UTF-8 inside a
  // value fails as a whole, while inside an unexpected argument it is shown with replacement
  // characters.
  const Case cases[] = {
      {{"--x"}, "error: unexpected argument '--x' found" + usage + hint},
      {{"--x=1"}, "error: unexpected argument '--x' found" + usage + hint},
      {{"-x"}, "error: unexpected argument '-x' found" + usage + hint},
      {{"-xV"}, "error: unexpected argument '-x' found" + usage + hint},
      {{"serve"}, "error: unexpected argument 'serve' found" + usage + hint},
      {{"-"}, "error: unexpected argument '-' found" + usage + hint},
      {{"--", "--config"}, "error: unexpected argument '--config' found" + usage + hint},
      {{"--confg", "a"},
       "error: unexpected argument '--confg' found\n\n"
       "  tip: a similar argument exists: '--config'" +
           usage + hint},
      {{"--log_level=warn"},
       "error: unexpected argument '--log_level' found\n\n"
       "  tip: a similar argument exists: '--log-level'" +
           usage + hint},
      {{"--config", "a", "--config", "b"},
       "error: the argument '--config <CONFIG>' cannot be used multiple times" + usage + hint},
      {{"-c", "a", "--config=b"},
       "error: the argument '--config <CONFIG>' cannot be used multiple times" + usage + hint},
      {{"-l", "a", "-lb"},
       "error: the argument '--log-level <LOG_LEVEL>' cannot be used multiple times" + usage +
           hint},
      {{"--config"},
       "error: a value is required for '--config <CONFIG>' but none was supplied" + hint},
      {{"-c", "--log-level", "x"},
       "error: a value is required for '--config <CONFIG>' but none was supplied" + hint},
      {{"-c", "-h"},
       "error: a value is required for '--config <CONFIG>' but none was supplied" + hint},
      {{"-l"},
       "error: a value is required for '--log-level <LOG_LEVEL>' but none was supplied" + hint},
      {{"-c", "--bogus"}, "error: unexpected argument '--bogus' found" + usage + hint},
      {{"--help=yes"},
       "error: unexpected value 'yes' for '--help' found; no more were expected" + usage + hint},
      {{"-c", "\xff.yaml"},
       "error: invalid UTF-8 was detected in one or more arguments" + usage + hint},
      {{"\xff"}, "error: unexpected argument '\xEF\xBF\xBD' found" + usage + hint},
      // One replacement character per maximal invalid subpart, not per byte.
      {{"--Hello\xF0\x90\x80World"},
       "error: unexpected argument '--Hello\xEF\xBF\xBDWorld' found" + usage + hint},
      {{"--\xE0\x80x"},
       "error: unexpected argument '--\xEF\xBF\xBD\xEF\xBF\xBDx' found" + usage + hint},
      {{"-\xF0\x9F\x98"}, "error: unexpected argument '-\xEF\xBF\xBD' found" + usage + hint},
      {{"--help=\xE2\x82x"},
       "error: unexpected value '\xEF\xBF\xBDx' for '--help' found; no more were expected" + usage +
           hint},
  };
  // Every usage error must go to the error stream with exit code two and the exact rendered text.
  for (const Case& c : cases) {
    auto args = parse_args(command(c.words));
    ASSERT_FALSE(args.ok()) << c.words[0];
    EXPECT_FALSE(args.error().to_stdout) << c.words[0];
    EXPECT_EQ(args.error().exit_code, 2) << c.words[0];
    EXPECT_EQ(args.error().text.render(false), c.text) << c.words[0];
  }
}

// Only the last component of argv[0] is named, so "./build/proxy-copy" appears as proxy-copy, in
// error texts and in help alike.
TEST(ParseArgs, UsageLineNamesTheProgramAsInvoked) {
  auto args = parse_args({"./build/proxy-copy", "--bad"});
  ASSERT_FALSE(args.ok());
  EXPECT_NE(args.error().text.render(false).find("\nUsage: proxy-copy [OPTIONS]\n"),
            std::string::npos);
  auto help = parse_args({"proxy", "-h"});
  ASSERT_FALSE(help.ok());
  EXPECT_NE(help.error().text.render(false).find("Usage: proxy [OPTIONS]"), std::string::npos);
}

// render(true) wraps headings, the program name and option names in terminal escape sequences, and
// in an error it also styles the offending argument. The full error is compared, so plain and
// styled texts must agree apart from the styles.
TEST(ParseArgs, ColouredTextsStyleHeadingsOptionsAndTheBadArgument) {
  auto help = parse_args(command({"--help"}));
  ASSERT_FALSE(help.ok());
  std::string coloured = help.error().text.render(true);
  EXPECT_NE(coloured.find("\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mtollmark\x1b[0m [OPTIONS]"),
            std::string::npos);
  EXPECT_NE(coloured.find("\x1b[1m\x1b[4mOptions:\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured.find("  \x1b[1m-c\x1b[0m, \x1b[1m--config\x1b[0m <CONFIG>        Config"),
            std::string::npos);

  auto bad = parse_args(command({"--x"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text.render(true),
            "\x1b[1m\x1b[31merror:\x1b[0m unexpected argument '\x1b[33m--x\x1b[0m' found\n\n"
            "\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mtollmark\x1b[0m [OPTIONS]\n\n"
            "For more information, try '\x1b[1m--help\x1b[0m'.\n");
}

// The cases fix the order of checks. A non-empty NO_COLOR turns colour off above all.
// CLICOLOR_FORCE set to anything but "0" turns it on even without a terminal and over CLICOLOR=0.
// Otherwise a terminal is needed, and then CLICOLOR=0, a missing TERM or TERM=dumb turns colour
// off. CLICOLOR=1 or a set CI brings colour back over a dumb terminal.
TEST(StreamWantsColour, FollowsTheTerminalAndTheColourVariables) {
  struct Case {
    bool terminal;
    std::map<std::string, std::string> env;
    bool colour;
  };
  const Case cases[] = {
      {true, {{"TERM", "xterm"}}, true},
      {false, {{"TERM", "xterm"}}, false},
      {true, {}, false},                  // no TERM: a bare environment
      {true, {{"TERM", "dumb"}}, false},  // a dumb terminal
      {true, {{"TERM", "dumb"}, {"CLICOLOR", "1"}}, true},
      {true, {{"TERM", "dumb"}, {"CI", ""}}, true},  // CI counts when merely set
      {true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true},  // empty NO_COLOR does not count
      {true, {{"TERM", "xterm"}, {"CLICOLOR", "0"}}, false},
      {false, {{"CLICOLOR_FORCE", "1"}}, true},
      {false, {{"CLICOLOR_FORCE", ""}}, true},
      {false, {{"CLICOLOR_FORCE", "0"}}, false},
      {false, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},  // NO_COLOR wins
      {false, {{"CLICOLOR_FORCE", "1"}, {"CLICOLOR", "0"}}, true},   // force beats CLICOLOR=0
  };
  // A captureless lambda can reach each case's map only through a variable of static storage, so
  // this pointer is repointed before every call.
  static const std::map<std::string, std::string>* current = nullptr;
  for (const Case& c : cases) {
    current = &c.env;
    EnvLookup lookup = [](const char* name) -> const char* {
      auto it = current->find(name);
      return it == current->end() ? nullptr : it->second.c_str();
    };
    // The case index is found by pointer difference from the start of the array.
    EXPECT_EQ(stream_wants_colour(c.terminal, lookup), c.colour)
        << "terminal=" << c.terminal << " case " << (&c - cases);
  }
}

}  // namespace
}  // namespace tollmark
