/*
 * Tests upstream_for_model. It picks the first upstream entry in list order whose models list
 * holds exactly the given name and returns that entry's url, api key and user agent. A name no
 * entry lists goes to server.upstream_url with neither key nor agent.
 */
#include "config/upstream.h"

#include <gtest/gtest.h>

namespace tollmark {
namespace {

// Entry "empty" lists no models and is never picked; "second" lists an empty name and shares "dup"
// with "third".
Config two_upstreams() {
  Config c;
  c.server.upstream_url = "https://default.example/v1";
  c.upstreams.push_back({"first", "https://first.example/v1", "k1", std::nullopt, {"gpt-a"}});
  c.upstreams.push_back({"empty", "https://empty.example/v1", "k0", "ua0", {}});
  c.upstreams.push_back(
      {"second", "https://second.example/v1", std::nullopt, "agent/2", {"gpt-b", "", "dup"}});
  c.upstreams.push_back({"third", "https://third.example/v1", "", "", {"dup"}});
  return c;
}

// Matching is exact: other case, a trailing space or a prefix of a listed name all fall back.
TEST(UpstreamForModel, PicksTheFirstEntryListingTheExactName) {
  const Config c = two_upstreams();
  const UpstreamTarget fallback{"https://default.example/v1", std::nullopt, std::nullopt};
  struct Case {
    const char* model;
    UpstreamTarget want;
  } cases[] = {
      {"gpt-a", {"https://first.example/v1", "k1", std::nullopt}},
      // The second entry: key absent, user agent present.
      {"gpt-b", {"https://second.example/v1", std::nullopt, "agent/2"}},
      // An empty name matches only an entry listing an empty text.
      {"", {"https://second.example/v1", std::nullopt, "agent/2"}},
      // Listed twice (an unvalidated configuration): the first entry wins.
      {"dup", {"https://second.example/v1", std::nullopt, "agent/2"}},
      {"GPT-A", fallback},
      {"gpt-a ", fallback},
      {"gpt", fallback},
      {"qwen2-vl-7b-instruct-q4_k_m", fallback},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(upstream_for_model(c, k.model), k.want) << k.model;
  }
}

TEST(UpstreamForModel, WithoutUpstreamsEveryModelGoesToTheDefaultEndpoint) {
  Config c;
  const UpstreamTarget t = upstream_for_model(c, "anything");
  // A default Config with no upstreams routes every model here, with no key or agent.
  EXPECT_EQ(t.url, "https://api.openai.com/v1");
  EXPECT_FALSE(t.api_key.has_value());
  EXPECT_FALSE(t.user_agent.has_value());
}

TEST(UpstreamForModel, PresentEmptyKeyAndAgentStayPresent) {
  Config c = two_upstreams();
  // Dropping the first two entries leaves "second" first. With its models replaced, only "third"
  // lists "dup", so its empty key and agent must come back present rather than unset.
  c.upstreams.erase(c.upstreams.begin(), c.upstreams.begin() + 2);
  c.upstreams[0].models = {"x"};
  const UpstreamTarget t = upstream_for_model(c, "dup");
  EXPECT_EQ(t, (UpstreamTarget{"https://third.example/v1", "", ""}));
}

}  // namespace
}  // namespace tollmark
