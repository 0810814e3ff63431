/*
 * Pins the exact text of the log formatting helpers: UTC timestamps with six fractional digits, a
 * five-character level field, whole lines in plain and coloured forms with or without a thread
 * field, dated log file names, and the colour switch read from NO_COLOR. Each table test formats
 * the fixed instant from sample_time, so every expected string can be written out in full. The
 * NO_COLOR test changes the process environment and leaves the variable unset when it ends.
 */
#include "platform/log/log_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace tollmark::log {
namespace {

using namespace std::chrono;

// 2026-12-15T09:42:07.012345Z
TimePoint sample_time() {
  // Built from a day plus parts. The 12345 microseconds become the fraction .012345, which shows
  // that the leading zero of the fraction is kept.
  return sys_days{year{2026} / December / 15} + hours{9} + minutes{42} + seconds{7} +
         microseconds{12345};
}

TEST(LogLine, TimestampIsUtcWithMicroseconds) {
  struct Case {
    TimePoint time;
    const char* text;
  };
  // The epoch case shows that an all-zero fraction still prints six digits. In the leap-day case,
  // 999999999 ns must still give the same day and second, so nothing carries into the next second.
  const Case cases[] = {
      {sample_time(), "2026-12-15T09:42:07.012345Z"},
      {TimePoint{}, "1970-01-01T00:00:00.000000Z"},
      // Nanoseconds are cut, not rounded.
      {sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59} +
           nanoseconds{999'999'999},
       "2024-02-29T23:59:59.999999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_timestamp(c.time), c.text);
}

// Shorter names are padded on the left, so INFO and WARN get a leading blank and the later columns
// line up across levels.
TEST(LogLine, LevelFieldIsFiveWide) {
  EXPECT_EQ(level_field(Level::Trace), "TRACE");
  EXPECT_EQ(level_field(Level::Debug), "DEBUG");
  EXPECT_EQ(level_field(Level::Info), " INFO");
  EXPECT_EQ(level_field(Level::Warn), " WARN");
  EXPECT_EQ(level_field(Level::Error), "ERROR");
}

// One expected line for each form, thread number, level, target and message.
struct LineCase {
  LineForm form;
  int thread;
  Level level;
  const char* target;
  const char* message;
  const char* line;
};

// A plain line is timestamp, blank, level field, an optional ThreadId(n), target with a colon,
// blank, message and a line feed. The thread number is padded to at least two digits: 1 becomes
// 01, 123 stays 123. An empty message still leaves the blank after the colon, and INFO shows two
// blanks after the timestamp because of its padded field.
TEST(LogLine, PlainAndColouredForms) {
  // In the coloured form the timestamp, the level field and the target with its colon are each
  // wrapped in an escape sequence followed by a reset. Each level has its own sequence. The
  // ThreadId field and the message stay bare, and the blanks between fields sit outside the
  // sequences.
  const LineCase cases[] = {
      {{.thread_field = true, .colour = false},
       1,
       Level::Info,
       "tollmark",
       "Starting TOLLMARK v0.1.0",
       "2026-12-15T09:42:07.012345Z  INFO ThreadId(01) tollmark: Starting TOLLMARK v0.1.0\n"},
      {{.thread_field = true, .colour = false},
       7,
       Level::Warn,
       "tollmark::server",
       "slow",
       "2026-12-15T09:42:07.012345Z  WARN ThreadId(07) tollmark::server: slow\n"},
      {{.thread_field = true, .colour = false},
       123,
       Level::Error,
       "t",
       "x",
       "2026-12-15T09:42:07.012345Z ERROR ThreadId(123) t: x\n"},
      {{.thread_field = true, .colour = false},
       12,
       Level::Debug,
       "h2",
       "",
       "2026-12-15T09:42:07.012345Z DEBUG ThreadId(12) h2: \n"},
      {{.thread_field = false, .colour = false},
       3,
       Level::Trace,
       "tollmark",
       "a b",
       "2026-12-15T09:42:07.012345Z TRACE tollmark: a b\n"},
      {{.thread_field = false, .colour = false},
       3,
       Level::Info,
       "tollmark::server",
       "up",
       "2026-12-15T09:42:07.012345Z  INFO tollmark::server: up\n"},
      {{.thread_field = true, .colour = true},
       1,
       Level::Info,
       "tollmark",
       "Starting",
       "\x1b[2m2026-12-15T09:42:07.012345Z\x1b[0m \x1b[32m INFO\x1b[0m ThreadId(01) "
       "\x1b[2mtollmark:\x1b[0m Starting\n"},
      {{.thread_field = false, .colour = true},
       1,
       Level::Info,
       "tollmark",
       "Starting",
       "\x1b[2m2026-12-15T09:42:07.012345Z\x1b[0m \x1b[32m INFO\x1b[0m "
       "\x1b[2mtollmark:\x1b[0m Starting\n"},
      {{.thread_field = true, .colour = true},
       2,
       Level::Trace,
       "t",
       "m",
       "\x1b[2m2026-12-15T09:42:07.012345Z\x1b[0m \x1b[35mTRACE\x1b[0m ThreadId(02) "
       "\x1b[2mt:\x1b[0m m\n"},
      {{.thread_field = true, .colour = true},
       2,
       Level::Debug,
       "t",
       "m",
       "\x1b[2m2026-12-15T09:42:07.012345Z\x1b[0m \x1b[34mDEBUG\x1b[0m ThreadId(02) "
       "\x1b[2mt:\x1b[0m m\n"},
      {{.thread_field = true, .colour = true},
       2,
       Level::Warn,
       "t",
       "m",
       "\x1b[2m2026-12-15T09:42:07.012345Z\x1b[0m \x1b[33m WARN\x1b[0m ThreadId(02) "
       "\x1b[2mt:\x1b[0m m\n"},
      {{.thread_field = true, .colour = true},
       2,
       Level::Error,
       "t",
       "m",
       "\x1b[2m2026-12-15T09:42:07.012345Z\x1b[0m \x1b[31mERROR\x1b[0m ThreadId(02) "
       "\x1b[2mt:\x1b[0m m\n"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(format_line(c.form, sample_time(), c.thread, c.level, c.target, c.message), c.line);
  }
}

// The message is copied verbatim: percent signs and braces are not treated as format placeholders.
TEST(LogLine, MessageIsWrittenAsItIs) {
  const LineForm plain{.thread_field = false, .colour = false};
  EXPECT_EQ(format_line(plain, sample_time(), 1, Level::Info, "t", "50% {} done"),
            "2026-12-15T09:42:07.012345Z  INFO t: 50% {} done\n");
}

// The date is appended with a dot to the whole given path, directories included, and is taken from
// the UTC day of the time. One nanosecond before the new year still names the old day; the exact
// boundary names the new one.
TEST(LogLine, FileNameCarriesTheUtcDate) {
  EXPECT_EQ(log_file_name("tollmark.log", sample_time()), "tollmark.log.2026-12-15");
  EXPECT_EQ(log_file_name("logs/app/tollmark.log", sample_time()),
            "logs/app/tollmark.log.2026-12-15");
  EXPECT_EQ(log_file_name("x", sys_days{year{2027} / January / 1} - nanoseconds{1}),
            "x.2026-12-31");
  EXPECT_EQ(log_file_name("x", sys_days{year{2027} / January / 1}), "x.2027-01-01");
}

// Colour is on when NO_COLOR is unset or empty and off for any non-empty value, even the word
// false. ASSERT on setenv and unsetenv stops the test if the environment could not be changed.
TEST(LogLine, ColourUnlessNoColorHoldsText) {
  ASSERT_EQ(unsetenv("NO_COLOR"), 0);
  EXPECT_TRUE(colour_from_environment());
  ASSERT_EQ(setenv("NO_COLOR", "", 1), 0);
  EXPECT_TRUE(colour_from_environment());
  ASSERT_EQ(setenv("NO_COLOR", "1", 1), 0);
  EXPECT_FALSE(colour_from_environment());
  ASSERT_EQ(setenv("NO_COLOR", "false", 1), 0);
  EXPECT_FALSE(colour_from_environment());
  // Leaves NO_COLOR unset so that later tests in the same process see the default.
  ASSERT_EQ(unsetenv("NO_COLOR"), 0);
}

}  // namespace
}  // namespace tollmark::log
