/*
 * Pins the exact text that ConfigError and YamlError give for each kind: display() is the message
 * with a per-kind prefix, and debug() is a structured form naming the kind and its cause. The
 * table walks each constructor once, the second test checks that only file_read and parse keep a
 * cause that can be inspected, and the last two check the doubled escaping of backslashes in debug
 * forms and the order of problem and context in YAML syntax errors.
 */
#include "config/config_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tollmark {
namespace {

// Each case pairs an error with its expected kind and both texts; the two file_read cases cover an
// OS error with a code and a plain error with a kind and message.
TEST(ConfigError, DisplayAndDebugFormsOfEveryCase) {
  struct Case {
    ConfigError error;
    ConfigError::Kind kind;
    const char* display;
    const char* debug;
  } cases[] = {
      {ConfigError::file_read(IoError::from_os(EISDIR)), ConfigError::Kind::FileRead,
       "Failed to read configuration file: Is a directory (os error 21)",
       R"(FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))"},
      {ConfigError::file_read(IoError::simple("InvalidData", "stream did not contain valid UTF-8")),
       ConfigError::Kind::FileRead,
       "Failed to read configuration file: stream did not contain valid UTF-8",
       R"(FileRead(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }))"},
      {ConfigError::parse(YamlError::message("upstreams[0]: missing field `url`")),
       ConfigError::Kind::Parse, "Failed to parse configuration: upstreams[0]: missing field `url`",
       R"(Parse(Error("upstreams[0]: missing field `url`")))"},
      {ConfigError::parse(YamlError::message("duplicate key \"bind\"", YamlMark{3, 3})),
       ConfigError::Kind::Parse,
       "Failed to parse configuration: duplicate key \"bind\" at line 3 column 3",
       R"(Parse(Error("duplicate key \"bind\"", line: 3, column: 3)))"},
      {ConfigError::not_found(
           "Configuration file not found: \"tollmark.yaml\". Create one from config/default.yaml"),
       ConfigError::Kind::NotFound,
       "Configuration file not found: \"tollmark.yaml\". Create one from config/default.yaml",
       R"(NotFound("Configuration file not found: \"tollmark.yaml\". Create one from config/default.yaml"))"},
      {ConfigError::validation("server.bind must not be empty"), ConfigError::Kind::Validation,
       "Invalid configuration: server.bind must not be empty",
       R"(Validation("server.bind must not be empty"))"},
  };
  // All three views are checked for every case, so a change to one kind's prefix or debug shape
  // fails only that kind's row.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The cause accessors return null for kinds that carry none, so callers must check before
// dereferencing.
TEST(ConfigError, OnlyFileReadAndParseCarryACause) {
  const auto read = ConfigError::file_read(IoError::from_os(ENOENT));
  // ASSERT rather than EXPECT stops the test before the next line dereferences a null cause.
  ASSERT_NE(read.io_error(), nullptr);
  EXPECT_EQ(read.io_error()->code(), ENOENT);
  EXPECT_EQ(read.yaml_error(), nullptr);

  const auto parse = ConfigError::parse(YamlError::message("m"));
  ASSERT_NE(parse.yaml_error(), nullptr);
  // The YAML cause keeps the bare message, without the "Failed to parse configuration: " prefix
  // that display() adds.
  EXPECT_EQ(parse.yaml_error()->text(), "m");
  EXPECT_EQ(parse.io_error(), nullptr);

  // A validation error keeps only its rule text; text() returns it without the "Invalid
  // configuration: " prefix that display() shows.
  const auto validation = ConfigError::validation("rule");
  EXPECT_EQ(validation.io_error(), nullptr);
  EXPECT_EQ(validation.yaml_error(), nullptr);
  EXPECT_EQ(validation.text(), "rule");
}

// The raw string holds two backslashes before each path part; display() keeps them as given, while
// debug() escapes the whole message once more, turning each into four and each quote into \".
TEST(ConfigError, NotFoundDebugEscapesBackslashesOnceMore) {
  const auto e = ConfigError::not_found(R"(Configuration file not found: "C:\\cfg\\t.yaml". x)");
  EXPECT_EQ(e.display(), R"(Configuration file not found: "C:\\cfg\\t.yaml". x)");
  EXPECT_EQ(e.debug(), R"(NotFound("Configuration file not found: \"C:\\\\cfg\\\\t.yaml\". x"))");
}

// With a context, display() gives the problem at its mark, a comma, then the context at its own
// mark; debug() lists the kind, problem, line and column, then the three context fields.
TEST(YamlError, SyntaxErrorsShowProblemThenContext) {
  const auto e = YamlError::syntax(YamlError::Kind::Parser, "did not find expected key",
                                   YamlMark{4, 1}, "while parsing a block mapping", YamlMark{2, 3});
  EXPECT_EQ(e.display(),
            "did not find expected key at line 4 column 1, while parsing a block mapping at line 2 "
            "column 3");
  EXPECT_EQ(e.debug(),
            R"(Syntax { kind: Parser, problem: "did not find expected key", line: 4, column: 1, )"
            R"(context: "while parsing a block mapping", context_line: 2, context_column: 3 })");

  // Without a context the trailing clause is left out of display(), and debug() ends after column
  // with no context fields.
  const auto bare = YamlError::syntax(
      YamlError::Kind::Scanner, "mapping values are not allowed in this context", YamlMark{1, 9});
  EXPECT_EQ(bare.display(), "mapping values are not allowed in this context at line 1 column 9");
  EXPECT_EQ(bare.debug(),
            R"(Syntax { kind: Scanner, problem: "mapping values are not allowed in this )"
            R"(context", line: 1, column: 9 })");
}

}  // namespace
}  // namespace tollmark
