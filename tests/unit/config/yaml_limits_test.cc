// Documents built to exhaust the reader: they must end in the reader's error,
// quickly and without growing memory.
#include <gtest/gtest.h>

#include <string>

#include "config/parse.h"

namespace tollmark {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string display_of(const std::string& yaml) {
  auto r = parse_config(yaml);
  return r.ok() ? "read" : r.error().display();
}

TEST(ReaderLimits, NestingDeeperThan128LevelsFails) {
  EXPECT_EQ(display_of(repeat("[", 200) + repeat("]", 200)),
            "the document nests deeper than 128 levels at line 1 column 129");
  // The root mapping and 127 sequences are 128 levels: still read.
  EXPECT_EQ(display_of("x: " + repeat("[", 127) + repeat("]", 127) + "\n"), "read");
}

TEST(ReaderLimits, NestedAliasesCannotBuildAnEndlessTree) {
  // Nine levels of ten aliases each: 10^9 nodes if every alias were copied.
  std::string yaml = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = '1'; level <= '8'; ++level) {
    const std::string prev = {'*', 'l', static_cast<char>(level - 1)};
    const std::string name = {'l', level};
    yaml += name + ": &" + name + " [" + repeat(prev + ", ", 9) + prev + "]\n";
  }
  yaml += "server:\n  bind: *l8\n";  // a sequence where text belongs: both readings run
  const std::string display = display_of(yaml);
  EXPECT_EQ(display.rfind("aliases expand the document beyond the reader's limit of 100000 nodes"
                          " at line ",
                          0),
            0u)
      << display;
}

TEST(ReaderLimits, AliasesCannotMultiplyText) {
  const std::string yaml = "big: &big " + std::string(1 << 20, 'x') + "\nmany: [" +
                           repeat("*big, ", 19) + "*big]\n<<: {}\n";
  EXPECT_EQ(display_of(yaml),
            "aliases expand the document beyond the reader's limit of 16777216 bytes of text at "
            "line 2 column 104");  // the 17th copy
}

TEST(ReaderLimits, TheFirstReadingCountsWhatAliasesGiveIt) {
  // 1,000 entries that each alias a list of 1,000 models: small text, a
  // million strings.
  std::string yaml = "m: &m [" + repeat("a, ", 999) + "a]\ne: &e {name: n, url: u, models: *m}\n";
  yaml += "u: &u [" + repeat("*e, ", 999) + "*e]\nupstreams: *u\n";
  const std::string display = display_of(yaml);
  EXPECT_NE(display.find("beyond the reader's limit of 100000 nodes"), std::string::npos)
      << display;
}

TEST(ReaderLimits, AliasesCannotNestBeyondTheDepthLimit) {
  const std::string deep = repeat("[", 100) + repeat("]", 100);
  const std::string yaml =
      "a: &a " + deep + "\nb: " + repeat("[", 40) + "*a" + repeat("]", 40) + "\n<<: {}\n";
  EXPECT_EQ(display_of(yaml),
            "aliases nest the document deeper than 128 levels at line 2 column 44");
}

}  // namespace
}  // namespace tollmark
