#include "platform/http/client/proxy_env.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tollmark::http {
namespace {

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string http;
  std::string https;
  std::string no_proxy;
};

TEST(ProxyEnvironment, ChoosesTheVariablesByScheme) {
  const EnvCase cases[] = {
      {"nothing set", {}, "", "", ""},
      {"upper HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}}, "http://p:1", "", ""},
      {"lower http_proxy", {{"http_proxy", "http://p:1"}}, "http://p:1", "", ""},
      {"lower wins",
       {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}},
       "http://low:1",
       "",
       ""},
      {"empty lower counts as unset",
       {{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}},
       "http://up:1",
       "",
       ""},
      {"https on its own", {{"HTTPS_PROXY", "http://s:1"}}, "", "http://s:1", ""},
      {"https lower wins",
       {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:1"}},
       "",
       "http://low:1",
       ""},
      {"ALL_PROXY for both", {{"ALL_PROXY", "socks5://a:1"}}, "socks5://a:1", "socks5://a:1", ""},
      {"all_proxy lower wins",
       {{"all_proxy", "http://low:1"}, {"ALL_PROXY", "http://up:1"}},
       "http://low:1",
       "http://low:1",
       ""},
      {"a scheme's own variable before ALL_PROXY",
       {{"ALL_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://s:1"}},
       "http://a:1",
       "http://s:1",
       ""},
      {"REQUEST_METHOD drops upper HTTP_PROXY",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://up:1"}},
       "",
       "",
       ""},
      {"REQUEST_METHOD set but empty still drops it",
       {{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "http://up:1"}},
       "",
       "",
       ""},
      {"REQUEST_METHOD falls back to ALL_PROXY",
       {{"REQUEST_METHOD", "POST"}, {"HTTP_PROXY", "http://up:1"}, {"ALL_PROXY", "http://a:1"}},
       "http://a:1",
       "http://a:1",
       ""},
      {"REQUEST_METHOD keeps lower http_proxy and HTTPS_PROXY",
       {{"REQUEST_METHOD", "GET"}, {"http_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://s:1"}},
       "http://low:1",
       "http://s:1",
       ""},
      {"NO_PROXY", {{"NO_PROXY", "localhost,.internal"}}, "", "", "localhost,.internal"},
      {"no_proxy lower wins", {{"no_proxy", "a"}, {"NO_PROXY", "b"}}, "", "", "a"},
  };
  for (const auto& c : cases) {
    auto env = ProxyEnvironment::from([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(env.http, c.http) << c.name;
    EXPECT_EQ(env.https, c.https) << c.name;
    EXPECT_EQ(env.no_proxy, c.no_proxy) << c.name;
    EXPECT_EQ(env.for_scheme("http"), c.http) << c.name;
    EXPECT_EQ(env.for_scheme("https"), c.https) << c.name;
    EXPECT_EQ(env.for_scheme("ftp"), "") << c.name;
  }
}

}  // namespace
}  // namespace tollmark::http
