// Every URL that /stats or a log line shows is shown as the HTTP client's
// errors show it: without user information, query and fragment.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/http/http_url.h"

namespace tollmark {
namespace {

TEST(ShownUrl, LeavesOutUserInformationQueryAndFragment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:secret@host/v1", "https://host/v1"},
      {"https://user@host:8443/v1", "https://host:8443/v1"},
      {"http://user:PASSW0RD@host/v1?api-key=k#part", "http://host/v1"},
      {"https://host/v1?to=a@b", "https://host/v1"},
      {"https://host/a@b", "https://host/a@b"},
      {"http://127.0.0.1:9/v1/chat/completions", "http://127.0.0.1:9/v1/chat/completions"},
      {"https://[::1]:8080/v1", "https://[::1]:8080/v1"},
      {"https://api.example.com", "https://api.example.com/"},
      {"user:secret@host/v1", "http://host/v1"},  // read as the client guesses its scheme
      {"", "<URL that does not parse>"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(http::display_url(url), shown) << url;
}

}  // namespace
}  // namespace tollmark
