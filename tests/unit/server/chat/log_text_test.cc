/*
 * Tests the log-text helpers. error_chain joins an HTTP client error's own text with each of its
 * causes. log_text fits a string into one log line: it cuts the raw bytes at a limit, then escapes
 * controls, direction marks and invalid UTF-8, and marks how many bytes were cut. Because the cut
 * comes before the escaping, the output can grow to six times the limit plus the marker, as the
 * last check measures.
 */
#include "server/chat/log_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/http/client/http_client.h"

namespace tollmark {
namespace {

TEST(ErrorChain, OwnTextThenEachCauseAfterAnArrow) {
  using Kind = http::HttpClientError::Kind;
  EXPECT_EQ(error_chain(http::HttpClientError(Kind::Connect, "error sending request", {}, false)),
            "error sending request");
  EXPECT_EQ(
      error_chain(http::HttpClientError(Kind::Connect, "error sending request",
                                        {"client error (Connect)", "Connection refused"}, false)),
      "error sending request \xe2\x86\x92 client error (Connect) \xe2\x86\x92 "
      "Connection refused");
}

TEST(LogText, EscapesControlsAndBrokenBytesKeepsPrintableText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"gpt-4o", "gpt-4o"},
      {"caf\xc3\xa9 \xe6\xbc\xa2\xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\xbc\xa2\xf0\x9f\x98\x80"},
      {"a\nINFO forged", "a\\nINFO forged"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string("nul\0", 4), "nul\\u{0}"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xc2\x9b", "c1 \\u{9b}"},         // the one-character CSI
      {"raw \x9b", "raw \\x9b"},             // a lone continuation byte
      {"cut \xe6\xbc", "cut \\xe6\\xbc"},    // a sequence cut short
      {"over \xc0\xaf", "over \\xc0\\xaf"},  // an overlong form
      {"sur \xed\xa0\x80", "sur \\xed\\xa0\\x80"},
      {"back\\slash", "back\\slash"},
      // The controls of text direction, and their neighbours that stay.
      {"rlo \u202e", "rlo \\u{202e}"},
      {"\u202a\u202b\u202c\u202d", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"\u200e\u200f\u061c", "\\u{200e}\\u{200f}\\u{61c}"},
      {"\u2065\u206a\u202f\u200d\u061b", "\u2065\u206a\u202f\u200d\u061b"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_text(c.in, kLogTextLimit), c.out) << c.in;
}

TEST(LogText, CutsPastTheLimitBeforeEscapingAndMarksTheCut) {
  struct Case {
    const char* what;
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // Worked example: "ab" plus the euro plus "cd" is 7 bytes. The euro takes bytes 2 to 4 and so
  // crosses the limit of 4. Only "ab" is kept, and 7 − 2 = 5 bytes are reported.
  const std::vector<Case> cases = {
      {"exactly the limit", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "abcd\u2026[1 more bytes]"},
      {"empty", "", 4, ""},
      {"a sequence across the limit is left out whole", "ab" + euro + "cd", 4,
       "ab\u2026[5 more bytes]"},
      {"a sequence that ends at the limit is kept", "a" + euro + "cd", 4,
       "a" + euro + "\u2026[2 more bytes]"},
      {"a four-byte sequence across the limit", "a\xf0\x9f\x98\x80", 4, "a\u2026[4 more bytes]"},
      {"broken bytes are cut one at a time", "ab\xff\xfe\xfd", 3, "ab\\xff\u2026[2 more bytes]"},
      {"escapes count after the cut", std::string(10, '\x7f'), 2,
       "\\u{7f}\\u{7f}\u2026[8 more bytes]"},
      {"a new line stays escaped", "a\nb\nc", 3, "a\\nb\u2026[2 more bytes]"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_text(c.in, c.limit), c.out) << c.what;

  // Two mebibytes of DEL, each escaped to six bytes, give a bounded text.
  std::string shown = log_text(std::string(2 << 20, '\x7f'), kLogNameLimit);
  EXPECT_EQ(shown.size(), kLogNameLimit * 6 + std::string("\u2026[2096896 more bytes]").size());
  EXPECT_TRUE(shown.ends_with("\u2026[2096896 more bytes]")) << shown.substr(shown.size() - 40);
}

}  // namespace
}  // namespace tollmark
