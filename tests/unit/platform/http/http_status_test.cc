#include "platform/http/http_status.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

namespace tollmark::http {
namespace {

TEST(StatusLine, CodeAndReasonPhrase) {
  EXPECT_EQ(status_line(200), "200 OK");
  EXPECT_EQ(status_line(429), "429 Too Many Requests");
  EXPECT_EQ(status_line(503), "503 Service Unavailable");
  EXPECT_EQ(status_line(418), "418 I'm a teapot");
  for (unsigned code : {299u, 444u, 499u, 599u, 600u, 999u})
    EXPECT_EQ(status_line(code), std::to_string(code) + " <unknown status code>");
}

// Every code of the registry of HTTP status codes with its phrase; every other
// code of three digits has none.
TEST(StatusLine, EveryRegisteredCodeHasItsPhraseAndNoOtherCodeHasOne) {
  const std::map<unsigned, std::string> registered = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (unsigned code = 0; code <= 1000; ++code) {
    auto it = registered.find(code);
    EXPECT_EQ(status_line(code),
              std::to_string(code) + " " +
                  (it == registered.end() ? "<unknown status code>" : it->second));
  }
}

}  // namespace
}  // namespace tollmark::http
