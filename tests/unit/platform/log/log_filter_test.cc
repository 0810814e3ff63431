#include "platform/log/log_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollmark::log {
namespace {

constexpr Level kAllLevels[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};

// The levels of `target` that pass, most verbose first, as "TDIWE" letters.
std::string passing(const Filter& filter, std::string_view target) {
  std::string letters;
  for (Level level : kAllLevels) {
    if (filter.passes(level, target)) letters += "TDIWE"[static_cast<int>(level)];
  }
  return letters;
}

struct FilterCase {
  const char* text;
  const char* target;
  const char* passes;  // levels that pass for the target
};

TEST(Filter, DirectiveTable) {
  const FilterCase cases[] = {
      // A level alone, for every target.
      {"info", "tollmark", "IWE"},
      {"info", "tollmark::server", "IWE"},
      {"info", "hyper::proto", "IWE"},
      {"error", "tollmark", "E"},
      {"warn", "tollmark::server", "WE"},
      {"debug", "tollmark", "DIWE"},
      {"trace", "anything", "TDIWE"},
      {"off", "tollmark", ""},
      // Letter case does not matter.
      {"OFF", "tollmark", ""},
      {"Info", "tollmark", "IWE"},
      {"WARN", "tollmark", "WE"},
      {"tRaCe", "tollmark", "TDIWE"},
      // Digits 0 (off) to 5 (trace).
      {"0", "tollmark", ""},
      {"1", "tollmark", "E"},
      {"2", "tollmark", "WE"},
      {"3", "tollmark", "IWE"},
      {"4", "tollmark", "DIWE"},
      {"5", "tollmark", "TDIWE"},
      {"tollmark=2", "tollmark", "WE"},
      // A digit out of range is a target, not a level.
      {"6", "tollmark", ""},
      {"6", "6x", "TDIWE"},
      // A target alone: every level of targets beginning with it.
      {"verbose", "tollmark", ""},
      {"verbose", "verbose", "TDIWE"},
      {"tollmark", "tollmark::server", "TDIWE"},
      {"tollmark::server", "tollmark", ""},
      // "Beginning with" is a plain prefix of the text.
      {"tollmark", "tollmarkish", "TDIWE"},
      {"tollmark::serv", "tollmark::server", "TDIWE"},
      {"Tollmark", "tollmark", ""},
      // target=level: that target, that level and more severe.
      {"tollmark=warn", "tollmark", "WE"},
      {"tollmark=warn", "tollmark::server", "WE"},
      {"tollmark=warn", "other", ""},
      {"tollmark=off", "tollmark", ""},
      {"tollmark=TRACE", "tollmark::config", "TDIWE"},
      // The most specific directive wins, in whatever order they come.
      {"warn,tollmark::server=info", "tollmark::server", "IWE"},
      {"warn,tollmark::server=info", "tollmark", "WE"},
      {"warn,tollmark::server=info", "tollmark::config", "WE"},
      {"tollmark::server=info,warn", "tollmark::server", "IWE"},
      {"trace,tollmark=error", "tollmark::server", "E"},
      {"trace,tollmark=error", "h2", "TDIWE"},
      {"tollmark=debug,tollmark::server=error", "tollmark::server", "E"},
      {"tollmark::server=error,tollmark=debug", "tollmark::server", "E"},
      {"tollmark::server=error,tollmark=debug", "tollmark::config", "DIWE"},
      {"off,tollmark::server", "tollmark::server", "TDIWE"},
      {"off,tollmark::server", "tollmark", ""},
      // Of two directives for the same target, the later one counts.
      {"info,error", "tollmark", "E"},
      {"error,info", "tollmark", "IWE"},
      {"tollmark=error,tollmark=debug", "tollmark", "DIWE"},
      // Empty pieces are skipped; blanks around a piece are ignored.
      {",,info,", "tollmark", "IWE"},
      {"warn, tollmark::server = info", "tollmark::server", "IWE"},
      {" error ", "tollmark", "E"},
      // Nothing to match: nothing passes.
      {"", "tollmark", ""},
      {",", "tollmark", ""},
      {" , ", "tollmark", ""},
      // Unreadable texts give "info".
      {"info=loud", "tollmark", "IWE"},
      {"info=loud", "anything", "IWE"},
      {"tollmark=verbose", "tollmark", "IWE"},
      {"error,tollmark=", "tollmark", "IWE"},
      {"=debug", "tollmark", "IWE"},
      {"tollmark=6", "tollmark", "IWE"},
      {"a=b=c", "a", "IWE"},
      {"error,x=nope", "tollmark", "IWE"},
  };
  for (const FilterCase& c : cases) {
    EXPECT_EQ(passing(Filter::parse(c.text), c.target), c.passes)
        << "filter \"" << c.text << "\", target " << c.target;
  }
}

TEST(Filter, TellsUnreadableTextsApart) {
  EXPECT_FALSE(Filter::try_parse("info=loud"));
  EXPECT_FALSE(Filter::try_parse("=info"));
  EXPECT_TRUE(Filter::try_parse("verbose"));
  EXPECT_TRUE(Filter::try_parse(""));
}

TEST(Filter, MostVerboseLevel) {
  struct Case {
    const char* text;
    std::optional<Level> most_verbose;
  };
  const Case cases[] = {
      {"info", Level::Info},           {"warn,tollmark::server=debug", Level::Debug},
      {"error,verbose", Level::Trace}, {"tollmark=off,error", Level::Error},
      {"off", std::nullopt},           {"", std::nullopt},
      {"info=loud", Level::Info},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Filter::parse(c.text).most_verbose_level(), c.most_verbose) << c.text;
  }
}

}  // namespace
}  // namespace tollmark::log
