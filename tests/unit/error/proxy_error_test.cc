/*
 * Checks that each ProxyError factory yields a fixed HTTP status, code string, display text and
 * debug form. It also checks that into_response turns an error into a JSON error body with the
 * matching status. Every row of the case table goes through the status, both code accessors,
 * display and debug, so a mismatch in any one of them fails that row.
 */
#include "error/proxy_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tollmark {
namespace {

// Scans the headers for an exact lowercase name and returns the first match's value, or an empty
// string when none is present.
std::string content_type(const http::Response& response) {
  for (const auto& h : response.headers)
    if (h.name == "content-type") return h.value;
  return "";
}

TEST(ProxyError, EveryCaseHasItsStatusCodeAndPrefix) {
  struct Case {
    ProxyError error;
    unsigned status;
    std::string code;
    std::string display;
    std::string debug;
  };
  http::HttpClientError client_error(http::HttpClientError::Kind::Connect,
                                     "error sending request for url (http://127.0.0.1:9/)",
                                     {"connection refused"}, false);
  // The Http row builds its expected debug text from client_error.debug(), so only the Http(...)
  // wrapping is fixed here. The Io row expects os error 98, which assumes EADDRINUSE has its Linux
  // value.
  const Case cases[] = {
      {ProxyError::config(ConfigError::validation("server.bind must not be empty")), 500,
       "CONFIG_ERROR", "Configuration error: Invalid configuration: server.bind must not be empty",
       R"(Config(Validation("server.bind must not be empty")))"},
      {ProxyError::http(client_error), 502, "HTTP_ERROR",
       "HTTP request error: error sending request for url (http://127.0.0.1:9/)",
       "Http(" + client_error.debug() + ")"},
      {ProxyError::json({"expected value at line 1 column 1", "Error(\"expected value\")"}), 400,
       "JSON_ERROR", "JSON error: expected value at line 1 column 1",
       "Json(Error(\"expected value\"))"},
      {ProxyError::llm("t"), 502, "LLM_ERROR", "LLM inference error: t", R"(Llm("t"))"},
      {ProxyError::intent("t"), 500, "INTENT_ERROR", "Intent classification error: t",
       R"(Intent("t"))"},
      {ProxyError::image("t"), 422, "IMAGE_ERROR", "Image processing error: t", R"(Image("t"))"},
      {ProxyError::io(IoError::from_os(EADDRINUSE)), 500, "IO_ERROR",
       "IO error: Address already in use (os error 98)",
       R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))"},
      {ProxyError::timeout("t"), 504, "TIMEOUT_ERROR", "Timeout error: t", R"(Timeout("t"))"},
      {ProxyError::invalid_request("t"), 400, "INVALID_REQUEST", "Invalid request: t",
       R"(InvalidRequest("t"))"},
      {ProxyError::upstream("t"), 502, "UPSTREAM_ERROR", "Upstream error: t", R"(Upstream("t"))"},
      {ProxyError::routing("t"), 500, "ROUTING_ERROR", "Routing error: t", R"(Routing("t"))"},
      {ProxyError::tool_execution("t"), 500, "TOOL_EXECUTION_ERROR", "Tool execution error: t",
       R"(ToolExecution("t"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.status(), c.status) << c.code;
    EXPECT_EQ(c.error.error_code(), c.code);
    // The free error_code on the kind must give the same string as the member, so both ways of
    // reaching the code agree.
    EXPECT_EQ(error_code(c.error.kind()), c.code);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ProxyError, TheBindFailureReadsConfigValidationAndTheQuotedText) {
  // The validation text is carried unchanged and appears quoted inside Validation(...), nested in
  // Config(...).
  ProxyError error = ProxyError::config(
      ConfigError::validation("Invalid bind address: invalid socket address syntax"));
  EXPECT_EQ(error.debug(),
            R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
}

TEST(ProxyError, DebugFormEscapesTheCarriedText) {
  // The debug form turns the quote, backslash, newline and tab into two-character backslash
  // escapes inside its quotes.
  EXPECT_EQ(ProxyError::upstream("say \"hi\"\\\n\t").debug(), R"(Upstream("say \"hi\"\\\n\t"))");
}

TEST(ProxyError, IntoResponseAnswersTheStatusAndTheErrorDocument) {
  http::Response response =
      ProxyError::upstream("Failed to call upstream: connection refused").into_response();
  EXPECT_EQ(response.status, 502u);
  // Only the content-type header is expected. The body is a compact error object holding the code
  // and the display text.
  ASSERT_EQ(response.headers.size(), 1u);  // nothing but the content type is added here
  EXPECT_EQ(content_type(response), "application/json");
  EXPECT_EQ(response.body, R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: )"
                           R"(Failed to call upstream: connection refused"}})");
  // A plain error reply carries a fixed body and no stream.
  EXPECT_EQ(response.stream, nullptr);
}

TEST(ProxyError, TheDocumentEscapesQuotesBackslashesAndLineBreaksAndKeepsUtf8) {
  http::Response response =
      ProxyError::invalid_request("a \"b\" \\ c\nd caf\xC3\xA9").into_response();
  EXPECT_EQ(response.status, 400u);
  // The quote, backslash and newline are escaped in the body, while the UTF-8 bytes after "caf"
  // pass through unchanged.
  EXPECT_EQ(response.body,
            "{\"error\":{\"code\":\"INVALID_REQUEST\",\"message\":"
            "\"Invalid request: a \\\"b\\\" \\\\ c\\nd caf\xC3\xA9\"}}");
}

}  // namespace
}  // namespace tollmark
