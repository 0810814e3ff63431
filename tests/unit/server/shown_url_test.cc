// Every URL that /stats or a log line shows is shown as the HTTP client's
// errors show it: without user information, query and fragment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_writer.h"
#include "platform/http/http_url.h"
#include "server/stats_route.h"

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

TEST(ShownUrl, TheStatsDocumentShowsNoSecretOfAConfiguredUrl) {
  Config config;
  config.server.upstream_url = "http://user:PASSW0RD@default.example/v1?api-key=QUERYKEY";
  config.llm.endpoint = "http://llm:LOCALPASS@localhost:8081/v1/chat/completions?token=LOCALTOKEN";
  UpstreamConfig upstream;
  upstream.name = "up";
  upstream.url = "https://u:UPPASS@up.example/v1?key=UPKEY#frag";
  config.upstreams = {upstream};
  JsonValue document = stats_json(0, Stats{}, config);
  const JsonObject& top = document.as_object();
  EXPECT_EQ(top.find("upstream")->as_string(), "http://default.example/v1");
  EXPECT_EQ(top.find("local_llm")->as_string(), "http://localhost:8081/v1/chat/completions");
  EXPECT_EQ(top.find("upstreams")->as_array()[0].as_object().find("url")->as_string(),
            "https://up.example/v1");
  std::string body = to_json(document);
  for (const char* secret :
       {"PASSW0RD", "QUERYKEY", "LOCALPASS", "LOCALTOKEN", "UPPASS", "UPKEY", "frag"})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace tollmark
