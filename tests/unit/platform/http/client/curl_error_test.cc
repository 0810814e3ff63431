// The kind of a failure that curl reports depends on how far its transfer
// had come: the same code is a connection failure before the connection
// could carry the request and a failed request or body after. The loopback
// tests reach only some of these steps; the rest are read here from the
// facts a transfer gathers.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/http/client/http_client_errors.h"
#include "platform/io_error.h"

namespace tollmark::http::detail {
namespace {

using Kind = HttpClientError::Kind;

// A CurlFailure with its text as a literal: g++ 12 takes the string of one
// built in a braced table for uninitialized.
struct Facts {
  CURLcode code = CURLE_OK;
  const char* detail = "";
  long os_error = 0;
  bool headers_ready = false;
  bool answered = false;
  bool ready_to_send = false;
  long redirects = 0;
  long redirect_limit = 0;

  HttpClientError error() const {
    return curl_error("http://127.0.0.1:9/v1", {code, detail, os_error, headers_ready, answered,
                                                ready_to_send, redirects, redirect_limit});
  }
};

TEST(CurlError, TheKindFollowsTheStepTheTransferHadReached) {
  struct Case {
    const char* what;
    Facts facts;
    Kind kind;
    bool timed_out = false;
  };
  const Case cases[] = {
      {"refused", {.code = CURLE_COULDNT_CONNECT}, Kind::Connect},
      {"a proxy that refuses the tunnel", {.code = CURLE_RECV_ERROR}, Kind::Connect},
      {"a read that failed after the request went out",
       {.code = CURLE_RECV_ERROR, .ready_to_send = true},
       Kind::Request},
      {"a TLS authority that cannot be read",
       {.code = CURLE_SSL_CACERT_BADFILE, .ready_to_send = true},
       Kind::Connect},
      {"the time-out while connecting", {.code = CURLE_OPERATION_TIMEDOUT}, Kind::Connect, true},
      {"the time-out before the answer's headers",
       {.code = CURLE_OPERATION_TIMEDOUT, .ready_to_send = true},
       Kind::Timeout,
       true},
      {"the time-out in the body",
       {.code = CURLE_OPERATION_TIMEDOUT, .headers_ready = true, .ready_to_send = true},
       Kind::Body,
       true},
      {"a URL curl cannot read", {.code = CURLE_URL_MALFORMAT}, Kind::Builder},
      {"an answer that is not HTTP",
       {.code = CURLE_UNSUPPORTED_PROTOCOL, .ready_to_send = true},
       Kind::Request},
      {"a redirect to a URL curl cannot read",
       {.code = CURLE_URL_MALFORMAT, .ready_to_send = true, .redirects = 1},
       Kind::Redirect},
      {"too many redirects",
       {.code = CURLE_TOO_MANY_REDIRECTS, .ready_to_send = true},
       Kind::Redirect},
      {"a body that cannot be decoded",
       {.code = CURLE_BAD_CONTENT_ENCODING, .ready_to_send = true},
       Kind::Decode},
      {"a body that cannot be decoded, after the headers",
       {.code = CURLE_BAD_CONTENT_ENCODING, .headers_ready = true, .ready_to_send = true},
       Kind::Decode},
      {"a cut body",
       {.code = CURLE_PARTIAL_FILE, .headers_ready = true, .ready_to_send = true},
       Kind::Body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClientError error = c.facts.error();
    EXPECT_EQ(error.kind(), c.kind) << error.debug();
    EXPECT_EQ(error.is_timeout(), c.timed_out);
  }
}

TEST(CurlError, CausesAreCurlsTextThenTheSystemsError) {
  struct Case {
    const char* what;
    Facts facts;
    std::vector<std::string> causes;
  };
  const Case cases[] = {
      {"curl's own text",
       {.code = CURLE_COULDNT_CONNECT, .detail = "Failed to connect"},
       {"Failed to connect"}},
      {"no text of curl's: the code's name",
       {.code = CURLE_COULDNT_CONNECT},
       {curl_easy_strerror(CURLE_COULDNT_CONNECT)}},
      {"with the system's error",
       {.code = CURLE_COULDNT_CONNECT, .detail = "Failed to connect", .os_error = ECONNREFUSED},
       {"Failed to connect", IoError::from_os(ECONNREFUSED).display()}},
      {"a request sent again after the connection ended without an answer",
       {.code = CURLE_SEND_FAIL_REWIND,
        .detail = "necessary data rewind wasn't possible",
        .ready_to_send = true},
       {"the connection ended without an answer after the request went out"}},
      {"a rewind to follow a redirect",
       {.code = CURLE_SEND_FAIL_REWIND,
        .detail = "necessary data rewind wasn't possible",
        .answered = true,
        .ready_to_send = true},
       {"necessary data rewind wasn't possible"}},
      // The plain transport may have followed the first of them.
      {"too many redirects: the client's limit",
       {.code = CURLE_TOO_MANY_REDIRECTS,
        .detail = "Maximum (9) redirects followed",
        .ready_to_send = true,
        .redirects = 9,
        .redirect_limit = 10},
       {"Maximum (10) redirects followed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClientError error = c.facts.error();
    EXPECT_EQ(error.causes(), c.causes);
  }
}

}  // namespace
}  // namespace tollmark::http::detail
