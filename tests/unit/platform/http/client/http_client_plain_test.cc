// The client's own HTTP/1.1 connections (plain http:// without a proxy)
// against servers that answer loosely, wrongly, or not at all: a raw socket
// server writes each answer byte for byte.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "client_test_fixture.h"
#include "raw_server.h"

namespace tollmark::http {
namespace {

using test::answer_and_hold;
using test::answer_once;
using test::RawServer;
using test::read_request;
using test::reset;
using test::write_text;

// The answer tables run on both transports: on the client's own connections,
// and in the curl-only pass through curl itself, so that what the plain
// transport reads is checked against what curl reads.
using BothTransportsAnswerTest = HttpClientTest;

// curl's bounds on an answer's header: one line, its line end included, must
// be shorter than the first (CURL_MAX_HTTP_HEADER); the whole block, its
// empty line included, at most the second (curl from 8.3, and 7.88 as Debian
// ships it with that fix).
constexpr std::size_t kLineBound = 100 * 1024;
constexpr std::size_t kBlockBound = 300 * 1024;
// curl holds one trailer line with a CR LF and a zero byte in this many bytes.
constexpr std::size_t kTrailerBound = 4 * 1024;

// `count` header lines of `bytes` bytes in all, their line ends included.
std::string header_lines(std::size_t count, std::size_t bytes) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t size = bytes / count + (i == 0 ? bytes % count : 0);
    std::string name = "x-h" + std::to_string(i) + ": ";
    lines += name + std::string(size - name.size() - 2, 'a') + "\r\n";
  }
  return lines;
}

TEST_F(BothTransportsAnswerTest, AnswersAreReadAsCurlReadsThem) {
  struct Case {
    const char* what;
    std::string method;
    std::string answer;  // written, then the connection closes
    unsigned status;
    std::string body;
    const char* header;  // a header the answer must carry, with its value
    std::string value;
  };
  const Case cases[] = {
      {"bare line feeds", "POST", "HTTP/1.1 200 OK\nContent-Length: 2\nX-A: 1\n\nhi", 200, "hi",
       "x-a", "1"},
      {"a control byte in a value", "POST",
       "HTTP/1.1 200 OK\r\nx-id: a\x01z\r\nContent-Length: 0\r\n\r\n", 200, "", "x-id", "a\x01z"},
      {"a folded value", "POST",
       "HTTP/1.1 200 OK\r\nx-long: one\r\n  two\r\nContent-Length: 1\r\n\r\n.", 200, ".", "x-long",
       "one two"},
      {"chunks with extensions and trailers", "POST",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\n"
       "x-trailer: 1\r\n\r\n",
       200, "hello!", "transfer-encoding", "chunked"},
      {"an interim answer first", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201,
       "ok", "content-length", "2"},
      {"a body that runs until the end", "POST", "HTTP/1.0 200 OK\r\nX-B: 2\r\n\r\nuntil the end",
       200, "until the end", "x-b", "2"},
      {"a HEAD answer with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", 200,
       "", "content-length", "99"},
      {"no content", "POST", "HTTP/1.1 204 No Content\r\nX-C: 3\r\n\r\n", 204, "", "x-c", "3"},
      {"two lengths that agree", "POST",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", 200, "ok",
       "content-length", "2"},
      {"a trailer line as long as curl takes", "POST",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nx-t: " +
           std::string(kTrailerBound - 3 - 5, 't') + "\n\r\n",
       200, "ab", "transfer-encoding", "chunked"},
      {"sixteen hex digits of chunk size", "POST",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000003\r\nabc\r\n0\r\n\r\n",
       200, "abc", "transfer-encoding", "chunked"},
      {"a chunk extension under the line bound", "POST",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(200 * 1024, 'e') +
           "\r\nhello\r\n0\r\n\r\n",
       200, "hello", "transfer-encoding", "chunked"},
      {"length and chunked", "POST",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       200, "abc", "content-length", "100"},
      // Any coding leaves the length out of the framing.
      {"a length and a coding other than chunked", "POST",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\nuntil the end", 200,
       "until the end", "content-length", "2"},
      {"a coding other than chunked, then a length", "POST",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nuntil the end",
       200, "until the end", "transfer-encoding", "identity"},
      {"an empty coding and a length", "POST",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\nContent-Length: 2\r\n\r\nuntil the end", 200,
       "until the end", "content-length", "2"},
      {"chunked, then an empty element", "POST",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, \r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "abc",
       "transfer-encoding", "chunked,"},
      // At the edges of curl's bounds.
      {"a header line one byte under the line bound", "POST",
       "HTTP/1.1 200 OK\r\nx-big: " + std::string(kLineBound - 10, 'a') +
           "\r\nContent-Length: 0\r\n\r\n",
       200, "", "content-length", "0"},
      {"a header block as long as the block bound", "POST",
       "HTTP/1.1 200 OK\r\n" + header_lines(3, kBlockBound - 17 - 19 - 2) +
           "Content-Length: 0\r\n\r\n",
       200, "", "content-length", "0"},
      // Status lines at the edges of what both transports take.
      {"a status line without a reason", "POST", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 200,
       "ok", "content-length", "2"},
      {"the lowest status", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200, "ok", "content-length", "2"},
      {"the highest status", "POST", "HTTP/1.1 599 Last\r\nContent-Length: 2\r\n\r\nok", 599, "ok",
       "content-length", "2"},
      {"a reason that begins with a digit", "POST",
       "HTTP/1.1 200 1 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok", "content-length", "2"},
      {"a reason right after the status", "POST", "HTTP/1.0 404Gone\r\nContent-Length: 2\r\n\r\nno",
       404, "no", "content-length", "2"},
      // curl strips every CR and LF at the end of a line.
      {"a field line that ends in two CRs", "POST",
       "HTTP/1.1 200 OK\r\nx-a: 1\r\r\nContent-Length: 2\r\n\r\nok", 200, "ok", "x-a", "1"},
  };
  // A row's failed assertion ends that row only.
  auto check = [&](const Case& c) {
    RawServer server(answer_once(c.answer));
    auto client = make_client();
    auto sent = send(client, ClientRequest{c.method, server.url(), {}, ""});
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
    EXPECT_EQ(sent->status(), c.status);
    ASSERT_NE(sent->header(c.header), nullptr);
    EXPECT_EQ(*sent->header(c.header), c.value);
    EXPECT_EQ(sent->header("x-trailer"), nullptr);
    auto body = read_all(*sent);
    ASSERT_TRUE(body.ok()) << body.error().debug();
    EXPECT_EQ(*body, c.body);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check(c);
  }
}

TEST_F(BothTransportsAnswerTest, BrokenAnswersFailWithTheRightKind) {
  using Kind = HttpClientError::Kind;
  struct Case {
    const char* what;
    std::string answer;   // written, then the connection closes
    bool before_headers;  // the send fails; else the body read does
    Kind kind;
    std::string before = "";  // the body handed over before the fault
    std::string cause = "";   // the first cause, where both transports must name it alike
    // The connection stays open after the answer, as an upstream's does while
    // it waits for the next request: the fault must be seen, not the end.
    bool held = false;
  };
  const std::string long_length = "{\"answer\":\"twenty!\"}";
  // The rest of an answer after its status line.
  const std::string json_body = "content-type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  const Case cases[] = {
      {"no answer at all", "", true, Kind::Request},
      {"not HTTP", "hello there\r\n\r\n", true, Kind::Request},
      {"a header cut short", "HTTP/1.1 200 OK\r\nContent-Le", true, Kind::Request},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", true,
       Kind::Request, "", "Invalid Content-Length: value"},
      {"two lengths that differ, the shorter first",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 21\r\n\r\n" + long_length, true,
       Kind::Request, "", "Invalid Content-Length: value"},
      {"two lengths that differ, the longer first",
       "HTTP/1.1 200 OK\r\nContent-Length: 21\r\nContent-Length: 5\r\n\r\n" + long_length, true,
       Kind::Request, "", "Invalid Content-Length: value"},
      {"a length that is folded onto a second line",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n 3\r\n\r\nok", true, Kind::Request, "",
       "Invalid Content-Length: value"},
      {"an unasked switch of protocols",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       true, Kind::Request, "", "Received 101 Switching Protocols, but no request asked to switch"},
      // The status line is refused before anything else of the head.
      {"an unasked switch with a length that is no number",
       "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 1x\r\n\r\n", true, Kind::Request, "",
       "Received 101 Switching Protocols, but no request asked to switch"},
      {"chunked before another coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true,
       Kind::Request, "", "Received a transfer-encoding with chunked before its last coding"},
      {"chunked, then another coding in a later field",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       true, Kind::Request, "", "Received a transfer-encoding with chunked before its last coding"},
      // A status line must be HTTP/1.0 or HTTP/1.1, a blank and three digits
      // from 100 to 599; where curl refuses a line, both transports give its text.
      {"a status below 100", "HTTP/1.1 099 Weird\r\n" + json_body, true, Kind::Request, "",
       "Unsupported response code in HTTP response"},
      {"a status of 010", "HTTP/1.1 010 Weird\r\n" + json_body, true, Kind::Request, "",
       "Unsupported response code in HTTP response"},
      {"a status below 100 after an interim answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 099 Weird\r\n" + json_body, true, Kind::Request, "",
       "Unsupported response code in HTTP response"},
      {"a status of 600", "HTTP/1.1 600 Weird\r\n" + json_body, true, Kind::Request, "",
       "Unsupported response code in HTTP response"},
      {"a status of 999", "HTTP/1.1 999 Weird\r\n" + json_body, true, Kind::Request, "",
       "Unsupported response code in HTTP response"},
      {"a status of two digits", "HTTP/1.1 20 OK\r\n" + json_body, true, Kind::Request, "",
       "Unsupported response code in HTTP response"},
      {"a status of four digits", "HTTP/1.1 2000 OK\r\n" + json_body, true, Kind::Request, "",
       "Unsupported response code in HTTP response"},
      {"a status with a sign", "HTTP/1.1 +200 OK\r\n" + json_body, true, Kind::Request, "",
       "Unsupported response code in HTTP response"},
      {"two blanks before the status", "HTTP/1.1  200 OK\r\n" + json_body, true, Kind::Request, "",
       "Unsupported response code in HTTP response"},
      {"a status that is no number", "HTTP/1.1 abc OK\r\n" + json_body, true, Kind::Request, "",
       "Unsupported HTTP version in response"},
      {"no status", "HTTP/1.1\r\n" + json_body, true, Kind::Request, "",
       "Unsupported HTTP version in response"},
      {"a version of HTTP/1 that curl does not speak", "HTTP/1.2 200 OK\r\n" + json_body, true,
       Kind::Request, "", "Unsupported HTTP version (1.2) in response"},
      {"HTTP/2 on a connection of HTTP/1.1", "HTTP/2 200\r\n" + json_body, true, Kind::Request, "",
       "Unsupported HTTP version (2.0) in response"},
      {"HTTP/2 with a status below 100", "HTTP/2 099\r\n" + json_body, true, Kind::Request, "",
       "Unsupported HTTP version (2.0) in response"},
      {"a version that is no number", "HTTP/x 500 Weird\r\n" + json_body, true, Kind::Request, "",
       "Unsupported HTTP version in response"},
      {"a blank before the version", "HTTP/ 1.1 200 OK\r\n" + json_body, true, Kind::Request, "",
       "Unsupported HTTP version in response"},
      {"the protocol's name in lower case", "http/1.1 200 OK\r\n" + json_body, true, Kind::Request,
       "", "Unsupported HTTP version in response"},
      // Refused as soon as the line is in, not once the rest of the head has come.
      {"a status line that is refused, the rest of the head held back", "HTTP/1.1 600 Weird\r\n",
       true, Kind::Request, "", "Unsupported response code in HTTP response", true},
      {"a header block over the bound",
       "HTTP/1.1 200 OK\r\nx-big: " + std::string(310 * 1024, 'a') + "\r\n\r\n", true,
       Kind::Request},
      {"a header line as long as the line bound",
       "HTTP/1.1 200 OK\r\nx-big: " + std::string(kLineBound - 9, 'a') + "\r\n\r\n", true,
       Kind::Request},
      {"a header block of short lines over the block bound",
       "HTTP/1.1 200 OK\r\n" + header_lines(4, 320 * 1024) + "\r\n", true, Kind::Request},
      {"a body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false,
       Kind::Body, "abc"},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false,
       Kind::Body, "ab"},
      {"a chunk size that is no number",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", false,
       Kind::Body},
      {"a chunk longer than it says",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", false,
       Kind::Body, "ab"},
      {"a chunk extension over the line bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n5;" +
           std::string(400 * 1024, 'e') + "\r\nhello\r\n0\r\n\r\n",
       false, Kind::Body, "ab", "Malformed encoding found in chunked-encoding"},
      {"a trailer line over curl's bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nx-t: " +
           std::string(kTrailerBound - 3 - 5 + 1, 't') + "\r\n\r\n",
       false, Kind::Body, "ab", "Malformed encoding found in chunked-encoding"},
      {"a chunk size of more hex digits than curl takes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n00000000000000003\r\nabc"
       "\r\n0\r\n\r\n",
       false, Kind::Body, "ab"},
      // curl reads a chunk size into a signed 64-bit value.
      {"a chunk size of 2^63",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n8000000000000000\r\n"
       "0\r\n\r\n",
       false, Kind::Body, "ab", "Illegal or missing hexadecimal sequence in chunked-encoding",
       true},
      {"a chunk size of 2^64 - 1",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n0\r\n\r\n", false,
       Kind::Body, "", "Illegal or missing hexadecimal sequence in chunked-encoding", true},
      {"the largest chunk size curl takes, cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nabc", false,
       Kind::Body, "abc", "transfer closed with outstanding read data remaining"},
  };
  // A reader that misses the fault of a held answer waits this long, not the
  // default total time-out.
  ClientSettings settings;
  settings.total_timeout = std::chrono::seconds(10);
  // A row's failed assertion ends that row only.
  auto check = [&](const Case& c) {
    RawServer server(c.held ? answer_and_hold(c.answer) : answer_once(c.answer));
    auto client = make_client(settings);
    auto sent = send(client, post(server.url(), "{}"));
    if (c.before_headers) {
      ASSERT_FALSE(sent.ok()) << sent->status();
      EXPECT_EQ(sent.error().kind(), c.kind) << sent.error().debug();
      EXPECT_FALSE(sent.error().is_timeout());
      ASSERT_FALSE(sent.error().causes().empty());
      if (!c.cause.empty()) {
        EXPECT_EQ(sent.error().causes().front(), c.cause);
      }
      return;
    }
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
    std::string handed;
    auto chunk = next_chunk(*sent);
    for (; chunk.ok() && *chunk; chunk = next_chunk(*sent)) handed += **chunk;
    EXPECT_EQ(handed, c.before);
    ASSERT_FALSE(chunk.ok());
    EXPECT_EQ(chunk.error().kind(), c.kind) << chunk.error().debug();
    EXPECT_FALSE(chunk.error().is_timeout());
    EXPECT_EQ(chunk.error().text(), "error reading response body from " + server.url());
    ASSERT_FALSE(chunk.error().causes().empty());
    if (!c.cause.empty()) {
      EXPECT_EQ(chunk.error().causes().front(), c.cause);
    }
    auto again = next_chunk(*sent);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), c.kind);

    // Read whole, the same answer fails alike.
    auto once_more = send(client, post(server.url(), "{}"));
    ASSERT_TRUE(once_more.ok()) << once_more.error().debug();
    auto whole = read_all(*once_more);
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error().kind(), c.kind) << whole.error().debug();
    EXPECT_FALSE(whole.error().is_timeout());
    ASSERT_FALSE(whole.error().causes().empty());
    if (!c.cause.empty()) {
      EXPECT_EQ(whole.error().causes().front(), c.cause);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check(c);
  }
}

class PlainClientTest : public HttpClientTest {
 protected:
  void SetUp() override {
    if (curl_only()) GTEST_SKIP() << "the client's own connections are not used";
  }
};

// A server closes (or resets) a kept connection while it is idle; the next
// request finds it dead before a byte of the answer and is sent once more on
// a new connection: answered, and seen by the server once.
TEST_F(PlainClientTest, ARequestOnAConnectionTheServerClosedIsSentOnANewOne) {
  for (bool with_reset : {false, true}) {
    SCOPED_TRACE(with_reset ? "reset" : "closed");
    std::atomic<int> answered{0};
    RawServer server([&](int, int fd) {
      std::string pending;
      if (!read_request(fd, pending).empty()) {
        ++answered;
        write_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsame");
      }
      // Gone while the client keeps the connection for its next request.
      with_reset ? reset(fd) : (void)::close(fd);
    });
    auto client = make_client();
    for (int i = 0; i < 3; ++i) {
      // Let the close reach the client's side first.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto sent = send(client, post(server.url(), "{}"));
      ASSERT_TRUE(sent.ok()) << sent.error().debug();
      auto body = read_all(*sent);
      ASSERT_TRUE(body.ok()) << body.error().debug();
      EXPECT_EQ(*body, "same");
    }
    EXPECT_EQ(answered.load(), 3);
    EXPECT_EQ(server.connections(), 3);
  }
}

// A new connection that the server closes without an answer is not tried
// again: the request may have been acted on.
TEST_F(PlainClientTest, ARequestOnANewConnectionIsNotSentTwice) {
  std::atomic<int> seen{0};
  RawServer server([&](int, int fd) {
    std::string pending;
    if (!read_request(fd, pending).empty()) ++seen;
    ::close(fd);
  });
  auto client = make_client();
  auto sent = send(client, post(server.url(), "{}"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), HttpClientError::Kind::Request) << sent.error().debug();
  EXPECT_EQ(sent.error().causes().front(), "Empty reply from server");
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(server.connections(), 1);
}

// Kept only when the answer ended where its framing says and nothing follows.
TEST_F(PlainClientTest, AConnectionIsKeptOnlyAfterAWellFramedAnswer) {
  struct Case {
    const char* what;
    std::string answer;
    int connections;  // for two requests
  };
  const Case cases[] = {
      {"well framed", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1},
      {"bytes after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", 2},
      {"the server closes", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       2},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 2},
      {"HTTP/1.0 kept alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawServer* self = nullptr;
    RawServer server([&c, &self](int, int fd) {
      std::string pending;
      while (!read_request(fd, pending).empty()) {
        self->count_request();
        write_text(fd, c.answer);
        if (c.connections == 2) break;
      }
      ::close(fd);
    });
    self = &server;
    auto client = make_client();
    for (int i = 0; i < 2; ++i) {
      auto sent = send(client, post(server.url(), "{}"));
      ASSERT_TRUE(sent.ok()) << sent.error().debug();
      auto body = read_all(*sent);
      ASSERT_TRUE(body.ok()) << body.error().debug();
      EXPECT_EQ(*body, "ok");
    }
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(server.connections(), c.connections);
  }
}

// An answer whose length promises more than ever comes ends at the total
// time-out, and the read says so.
TEST_F(PlainClientTest, ABodyThatStallsEndsAtTheTotalTimeout) {
  RawServer server([](int, int fd) {
    std::string pending;
    read_request(fd, pending);
    write_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome");
    char byte;
    ::recv(fd, &byte, 1, 0);  // until the client closes
    ::close(fd);
  });
  ClientSettings settings;
  settings.total_timeout = std::chrono::milliseconds(300);
  auto client = make_client(settings);
  auto sent = send(client, post(server.url(), "{}"));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  auto body = read_all(*sent);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().is_timeout()) << body.error().debug();
  EXPECT_TRUE(body.error().is_body());
}

// curl follows the redirect: credentials go along to the same server only.
TEST_F(PlainClientTest, ARedirectElsewhereLeavesTheCredentialsBehind) {
  StandInService other;
  other.on("/there", text_response(200, "elsewhere"));
  service.on("/here", text_response(200, "at home"));
  service.on("/away", text_response(307, "", {{"location", other.url("/there")}}));
  service.on("/home", text_response(308, "", {{"location", "/here"}}));
  auto client = make_client();
  Headers headers{{"authorization", "Bearer secret"}, {"x-kept", "1"}};
  for (const char* path : {"/away", "/home"}) {
    auto sent = send(client, ClientRequest{"POST", service.url(path), headers, "{}"});
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
    EXPECT_EQ(sent->status(), 200u);
  }
  auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].header_count("authorization"), 0u);
  EXPECT_EQ(there[0].header("x-kept"), "1");
  EXPECT_EQ(there[0].body, "{}");
  auto home = service.requests();
  ASSERT_EQ(home.size(), 3u);
  EXPECT_EQ(home[2].target, "/here");
  EXPECT_EQ(home[2].header("authorization"), "Bearer secret");
}

}  // namespace
}  // namespace tollmark::http
