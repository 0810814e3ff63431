// The rules that both transports hold an answer's head to, fed a line at a
// time as the plain transport's parser and curl's header callback feed them:
// a refusal comes with the line that shows it, and what a taken head tells
// frames the body alike on both.

#include "platform/http/client/answer_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tollmark::http::detail {
namespace {

TEST(AnswerHead, RefusesABrokenHeadAtTheLineThatShowsIt) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // with their line ends, as curl hands them over
    std::size_t refused_at;          // the index of the line refused
    std::string fault;
  };
  const Case cases[] = {
      {"not HTTP", {"hello\r\n", "\r\n"}, 0, kWeirdReply},
      {"an empty first line", {"\r\n"}, 0, kWeirdReply},
      {"a status past 599", {"HTTP/1.1 600 Weird\r\n", "x: 1\r\n", "\r\n"}, 0, kBadStatus},
      {"HTTP/2", {"HTTP/2 200\r\n", "\r\n"}, 0, "Unsupported HTTP version (2.0) in response"},
      {"an unasked switch, before its fields",
       {"HTTP/1.1 101 Switching Protocols\r\n", "content-length: 1x\r\n", "\r\n"},
       0,
       kUnaskedSwitch},
      // A field may still be continued on the next line: its value is whole
      // only at the end.
      {"a length that is no number",
       {"HTTP/1.1 200 OK\r\n", "content-length: 1x\r\n", "x: 1\r\n", "\r\n"},
       3,
       kBadLength},
      {"a length folded onto a second line",
       {"HTTP/1.1 200 OK\r\n", "content-length: 2\r\n", " 3\r\n", "\r\n"},
       3,
       kBadLength},
      {"two lengths that differ",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "content-length: 3\r\n", "\r\n"},
       3,
       kBadLength},
      {"a length that is no number in an interim answer",
       {"HTTP/1.1 100 Continue\r\n", "content-length: x\r\n", "\r\n"},
       2,
       kBadLength},
      {"chunked before another coding",
       {"HTTP/1.1 200 OK\r\n", "transfer-encoding: chunked\r\n", "transfer-encoding: gzip\r\n",
        "\r\n"},
       3,
       kChunkedNotLast},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerHead head;
    std::size_t at = 0;
    while (at < c.lines.size() && head.put_line(c.lines[at])) ++at;
    EXPECT_EQ(at, c.refused_at);
    EXPECT_EQ(head.fault(), c.fault);
  }
}

TEST(AnswerHead, TellsHowATakenHeadFramesItsBody) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    unsigned status = 200;
    bool interim = false;
    bool redirect = false;
    Coding coding = Coding::None;
    std::optional<std::uint64_t> length = std::nullopt;
    bool keep_alive = true;
  };
  const Case cases[] = {
      {.what = "a length",
       .lines = {"HTTP/1.1 200 OK\r\n", "Content-Length: 12\r\n", "\r\n"},
       .length = 12},
      {.what = "two lengths that agree, bare line feeds",
       .lines = {"HTTP/1.1 200 OK\n", "content-length: 2\n", "content-length: 2\n", "\n"},
       .length = 2},
      {.what = "chunked last",
       .lines = {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: gzip, chunked\r\n", "\r\n"},
       .coding = Coding::Chunked},
      {.what = "another coding after a length",
       .lines = {"HTTP/1.1 200 OK\r\n", "content-length: 2\r\n", "transfer-encoding: identity\r\n",
                 "\r\n"},
       .coding = Coding::UntilClose,
       .length = 2},
      // Interim answers are not framed: the final one follows.
      {.what = "chunked before another coding in an interim answer",
       .lines = {"HTTP/1.1 103 Early Hints\r\n", "transfer-encoding: chunked, gzip\r\n", "\r\n"},
       .status = 103,
       .interim = true,
       .coding = Coding::ChunkedNotLast},
      {.what = "a redirect",
       .lines = {"HTTP/1.1 302 Found\r\n", "Location: /there\r\n", "\r\n"},
       .status = 302,
       .redirect = true},
      {.what = "a 3xx without a location",
       .lines = {"HTTP/1.1 304 Not Modified\r\n", "\r\n"},
       .status = 304},
      {.what = "a location outside 3xx",
       .lines = {"HTTP/1.1 201 Created\r\n", "location: /new\r\n", "\r\n"},
       .status = 201},
      {.what = "HTTP/1.1 closing",
       .lines = {"HTTP/1.1 200 OK\r\n", "Connection: keep-alive, Close\r\n", "\r\n"},
       .keep_alive = false},
      {.what = "HTTP/1.0", .lines = {"HTTP/1.0 200 OK\r\n", "\r\n"}, .keep_alive = false},
      {.what = "HTTP/1.0 kept alive",
       .lines = {"HTTP/1.0 200 OK\r\n", "connection: Keep-Alive\r\n", "\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerHead head;
    for (const std::string& line : c.lines) {
      ASSERT_FALSE(head.is_done());
      ASSERT_TRUE(head.put_line(line)) << head.fault();
    }
    ASSERT_TRUE(head.is_done());
    EXPECT_EQ(head.status(), c.status);
    EXPECT_EQ(head.is_interim(), c.interim);
    EXPECT_EQ(head.is_redirect(), c.redirect);
    EXPECT_EQ(head.coding(), c.coding);
    EXPECT_EQ(head.length(), c.length);
    EXPECT_EQ(head.keep_alive(), c.keep_alive);
  }
}

}  // namespace
}  // namespace tollmark::http::detail
