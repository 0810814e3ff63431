/*
 * Tests the HTTP requests built for the two services. remote_request picks an upstream by the
 * request's model, joins its URL with the chat path, and chooses the Authorization and User-Agent
 * headers. local_request posts to the configured local endpoint with only a content type. Both
 * write the body with chat_request_to_json. body_bytes, the size given for a request, counts
 * message text only.
 */
#include "server/chat/service_call.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chat_road_fixture.h"

namespace tollmark {
namespace {

using test::message;

using http::Headers;

TEST(RemoteRequest, JoinsTheUrlAndChoosesTheCredential) {
  Config config;
  config.server.upstream_url = "http://default.test/v1/";
  UpstreamConfig keyed;
  keyed.name = "keyed";
  keyed.url = "http://keyed.test/v1";
  keyed.api_key = "sk-up";
  keyed.user_agent = "agent/7";
  keyed.models = {"gpt-keyed"};
  UpstreamConfig empty_key;
  empty_key.name = "empty";
  empty_key.url = "http://empty.test";
  empty_key.api_key = "";
  empty_key.models = {"gpt-empty"};
  // Upstreams are found by model name: gpt-keyed selects "keyed", gpt-empty selects "empty". Any
  // other model falls back to server.upstream_url.
  config.upstreams = {keyed, empty_key};

  struct Case {
    std::string model;
    std::optional<std::string> client;
    std::string url;
    Headers headers;
  };
  // An upstream's api_key replaces the client's value as "Bearer " plus the key, even when the key
  // is empty. Without an upstream match, the client's value passes as it came, an empty one
  // included, and the header is left out when it is nullopt. User-Agent is sent only when the
  // upstream sets one. The trailing slash of the default URL is kept, so its joined path has two
  // slashes.
  const std::vector<Case> cases = {
      {"gpt-keyed",
       "Bearer client",
       "http://keyed.test/v1/chat/completions",
       {{"content-type", "application/json"},
        {"authorization", "Bearer sk-up"},
        {"user-agent", "agent/7"}}},
      {"gpt-empty",
       "Bearer client",
       "http://empty.test/chat/completions",
       {{"content-type", "application/json"}, {"authorization", "Bearer "}}},
      {"other",
       "Bearer client",
       "http://default.test/v1//chat/completions",
       {{"content-type", "application/json"}, {"authorization", "Bearer client"}}},
      {"other",
       "",
       "http://default.test/v1//chat/completions",
       {{"content-type", "application/json"}, {"authorization", ""}}},
      {"other",
       std::nullopt,
       "http://default.test/v1//chat/completions",
       {{"content-type", "application/json"}}},
  };
  for (const Case& c : cases) {
    ChatCompletionRequest request;
    request.model = c.model;
    request.messages = {message(Role::User, "hi")};
    RemoteRequest remote = remote_request(config, request, c.client);
    EXPECT_EQ(remote.url, c.url) << c.model;
    EXPECT_EQ(remote.request.url, c.url);
    EXPECT_EQ(remote.request.method, "POST");
    ASSERT_EQ(remote.request.headers.size(), c.headers.size()) << c.model;
    for (size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(remote.request.headers[i].name, c.headers[i].name);
      EXPECT_EQ(remote.request.headers[i].value, c.headers[i].value);
    }
    // The body does not depend on the upstream chosen: the client's model name is sent unchanged.
    EXPECT_EQ(remote.request.body, chat_request_to_json(request));
  }
}

TEST(RemoteRequest, WritesThePathBeforeTheUrlsQueryAndFragment) {
  struct Case {
    std::string upstream_url;
    std::string url;
  };
  // "/chat/completions" goes at the end of the path, before the first '?' or '#'. A '?' or '#'
  // inside a fragment or a query does not move it. An '@' in the query is not taken for user
  // information. An empty URL gives the path alone.
  const std::vector<Case> cases = {
      {"http://h.test/v1", "http://h.test/v1/chat/completions"},
      {"http://h.test/v1/", "http://h.test/v1//chat/completions"},
      {"http://h.test", "http://h.test/chat/completions"},
      {"http://h.test/v1?api-version=2024-06-01",
       "http://h.test/v1/chat/completions?api-version=2024-06-01"},
      {"http://h.test/v1/?api-version=1", "http://h.test/v1//chat/completions?api-version=1"},
      {"http://h.test?api-version=1", "http://h.test/chat/completions?api-version=1"},
      {"http://h.test/v1#part", "http://h.test/v1/chat/completions#part"},
      {"http://h.test/v1?a=1#part?b=2", "http://h.test/v1/chat/completions?a=1#part?b=2"},
      {"http://h.test/v1#part?b=2", "http://h.test/v1/chat/completions#part?b=2"},
      {"http://u:p@h.test/v1?to=a@b", "http://u:p@h.test/v1/chat/completions?to=a@b"},
      {"http://h.test/v1?next=http://x.test/y?z",
       "http://h.test/v1/chat/completions?next=http://x.test/y?z"},
      // A '?' before the '@' ends the authority: the host is "u", as curl reads it.
      {"http://u?x@h.test/v1", "http://u/chat/completions?x@h.test/v1"},
      {"", "/chat/completions"},
  };
  for (const Case& c : cases) {
    Config config;
    config.server.upstream_url = c.upstream_url;
    ChatCompletionRequest request;
    request.model = "any";
    request.messages = {message(Role::User, "hi")};
    RemoteRequest remote = remote_request(config, request, std::nullopt);
    EXPECT_EQ(remote.url, c.url) << c.upstream_url;
    EXPECT_EQ(remote.request.url, c.url) << c.upstream_url;
  }
}

TEST(RemoteRequest, BodyBytesCountMessageTextOnly) {
  ChatCompletionRequest request;
  request.model = "m";
  ChatMessage parts;
  parts.role = Role::User;
  parts.content = MessageContent::parts({ContentPart::text("abc"),
                                         ContentPart::image(ImageUrl{"http://x/a.png", {}}),
                                         ContentPart::text("de")});
  request.messages = {message(Role::System, "caf\xc3\xa9"), parts, message(Role::User, "")};
  // "café" is 5 bytes; the parts give "abc\nde", 6; the image adds nothing.
  EXPECT_EQ(remote_request(Config{}, request, std::nullopt).body_bytes, 11u);
  // The free function gives the same count as the body_bytes field of the built request.
  EXPECT_EQ(body_bytes(request), 11u);
}

TEST(LocalRequest, PostsToTheEndpointWithoutCredentialOrAgent) {
  LlmConfig llm;
  llm.endpoint = "http://127.0.0.1:1/x?y=1";
  ChatCompletionRequest request;
  request.model = "local";
  request.messages = {message(Role::User, "hi")};
  // The endpoint is used as configured, query included, with no path appended. The client's
  // credential is never passed to the local service.
  http::ClientRequest local = local_request(llm, request);
  EXPECT_EQ(local.url, "http://127.0.0.1:1/x?y=1");
  EXPECT_EQ(local.method, "POST");
  ASSERT_EQ(local.headers.size(), 1u);
  EXPECT_EQ(local.headers[0].name, "content-type");
  EXPECT_EQ(local.headers[0].value, "application/json");
  // The body is compact JSON, and fields that were never set are left out.
  EXPECT_EQ(local.body, R"({"model":"local","messages":[{"role":"user","content":"hi"}]})");
}

}  // namespace
}  // namespace tollmark
