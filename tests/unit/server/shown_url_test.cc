// Every URL that /stats shows is shown as the HTTP client's errors show it:
// without user information, query and fragment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_writer.h"
#include "platform/http/http_url.h"
#include "server/stats_route.h"

namespace tollmark {
namespace {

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
