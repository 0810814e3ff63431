#include "platform/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/debug_text.h"

namespace tollmark {
namespace {

struct QuoteCase {
  const char* text;
  const char* quoted;
};

TEST(DebugQuote, EscapesQuotesBackslashesAndUnprintables) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\tmp\x.yaml)", R"("C:\\tmp\\x.yaml")"},
      {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
      {"esc\x1b", R"("esc\u{1b}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"it's", R"("it's")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},               // é stays as it is
      {"soft\xC2\xADhyphen", R"("soft\u{ad}hyphen")"},  // a format character
      {"e\xCC\x81", R"("e\u{301}")"},                   // a combining accent extends a grapheme
      {"nb\xC2\xA0sp", R"("nb\u{a0}sp")"},              // a space separator other than ' '
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.text), c.quoted) << c.text;
  }
  EXPECT_EQ(debug_quote(std::string_view("a\0b", 3)), R"("a\0b")");
}

TEST(IoError, OsErrorFormsNameTheKindAndTheNumber) {
  IoError e = IoError::from_os(ENOENT);
  EXPECT_TRUE(e.is_os());
  EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.debug(), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");

  EXPECT_EQ(IoError::from_os(EADDRINUSE).kind(), "AddrInUse");
  EXPECT_EQ(IoError::from_os(EACCES).kind(), "PermissionDenied");
  EXPECT_EQ(IoError::from_os(EISDIR).kind(), "IsADirectory");
  EXPECT_EQ(IoError::from_os(9999).kind(), "Uncategorized");
}

TEST(IoError, SimpleErrorShowsItsMessageAlone) {
  IoError e = IoError::simple("InvalidData", "stream did not contain valid UTF-8");
  EXPECT_FALSE(e.is_os());
  EXPECT_EQ(e.display(), "stream did not contain valid UTF-8");
  EXPECT_EQ(e.debug(),
            R"(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" })");
}

}  // namespace
}  // namespace tollmark
