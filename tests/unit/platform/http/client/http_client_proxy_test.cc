#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_test_fixture.h"

namespace tollmark::http {
namespace {

// A second stand-in plays the proxy: an HTTP proxy receives the request with
// its absolute URL as the target.
class HttpClientProxyTest : public HttpClientTest {
 protected:
  HttpClientProxyTest() {
    service.on("/x", text_response(200, "direct"));
    proxy.on("/x", text_response(200, "proxied"));
  }

  // Sets the variables, with "{proxy}" standing for the proxy stand-in and
  // "{dead}" for a proxy that refuses connections.
  void set_env(const std::vector<std::pair<std::string, std::string>>& env) {
    for (const auto& [name, value] : env) {
      std::string v = value;
      replace(v, "{proxy}", proxy.url());
      replace(v, "{dead}", "http://127.0.0.1:" + std::to_string(closed_port()));
      setenv(name.c_str(), v.c_str(), 1);
    }
  }

  static void replace(std::string& text, const std::string& from, const std::string& to) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  }

  StandInService proxy;
};

struct ProxyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  bool via_proxy;
};

TEST_F(HttpClientProxyTest, TakesTheProxyFromTheEnvironment) {
  const ProxyCase cases[] = {
      {"none", {}, false},
      {"HTTP_PROXY", {{"HTTP_PROXY", "{proxy}"}}, true},
      {"http_proxy", {{"http_proxy", "{proxy}"}}, true},
      {"lower case wins", {{"http_proxy", "{proxy}"}, {"HTTP_PROXY", "{dead}"}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", "{proxy}"}}, true},
      {"all_proxy wins", {{"all_proxy", "{proxy}"}, {"ALL_PROXY", "{dead}"}}, true},
      {"HTTPS_PROXY is for https", {{"HTTPS_PROXY", "{dead}"}}, false},
      {"REQUEST_METHOD drops HTTP_PROXY",
       {{"HTTP_PROXY", "{dead}"}, {"REQUEST_METHOD", "GET"}},
       false},
      {"REQUEST_METHOD keeps http_proxy",
       {{"http_proxy", "{proxy}"}, {"REQUEST_METHOD", "GET"}},
       true},
      {"NO_PROXY", {{"HTTP_PROXY", "{dead}"}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy *", {{"HTTP_PROXY", "{dead}"}, {"no_proxy", "*"}}, false},
      {"no_proxy wins",
       {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "127.0.0.1"}, {"no_proxy", "example.com"}},
       true},
  };
  for (const auto& c : cases) {
    ProxyVariablesCleared scope;
    set_env(c.env);
    auto client = make_client();  // reads the variables
    auto before_direct = service.request_count();
    auto before_proxied = proxy.request_count();
    auto sent = send(client, post(service.url("/x")));
    ASSERT_TRUE(sent.ok()) << c.name << ": " << sent.error().debug();
    auto body = read_all(*sent);
    ASSERT_TRUE(body.ok()) << c.name;
    EXPECT_EQ(*body, c.via_proxy ? "proxied" : "direct") << c.name;
    EXPECT_EQ(service.request_count() - before_direct, c.via_proxy ? 0u : 1u) << c.name;
    EXPECT_EQ(proxy.request_count() - before_proxied, c.via_proxy ? 1u : 0u) << c.name;
    if (c.via_proxy) {
      EXPECT_EQ(proxy.requests().back().target, service.url("/x")) << c.name;
    }
  }
}

TEST_F(HttpClientProxyTest, ProxiedHostIsNotResolvedHere) {
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  auto client = make_client();
  auto sent = send(client, post("http://upstream.invalid/x"));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://upstream.invalid/x");
  EXPECT_EQ(requests[0].header("host"), "upstream.invalid");
}

TEST_F(HttpClientProxyTest, HttpsGoesThroughHttpsProxyAsATunnel) {
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
  auto client = make_client();
  // The stand-in refuses the tunnel, which leaves the request without a connection.
  auto sent = send(client, post("https://upstream.invalid/v1"));
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().is_connect()) << sent.error().debug();
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "upstream.invalid:443");
}

TEST_F(HttpClientProxyTest, ProxyCredentialsGoToTheProxyAndNowhereElse) {
  const std::string with_credentials = "http://proxyuser:pa55word@127.0.0.1:";
  setenv("HTTP_PROXY", (with_credentials + std::to_string(proxy.port())).c_str(), 1);
  {
    auto client = make_client();
    auto sent = send(client, post(service.url("/x")));
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // "proxyuser:pa55word" in base64.
    EXPECT_EQ(requests[0].header("proxy-authorization"), "Basic cHJveHl1c2VyOnBhNTV3b3Jk");
  }

  setenv("HTTP_PROXY", (with_credentials + std::to_string(closed_port())).c_str(), 1);
  auto client = make_client();
  auto sent = send(client, post(service.url("/x")));
  ASSERT_FALSE(sent.ok());
  const auto& e = sent.error();
  EXPECT_TRUE(e.is_connect()) << e.debug();
  std::string everything = e.text() + e.debug();
  for (const auto& cause : e.causes()) everything += cause;
  EXPECT_EQ(everything.find("pa55word"), std::string::npos) << e.debug();
  EXPECT_EQ(everything.find("proxyuser"), std::string::npos) << e.debug();
}

}  // namespace
}  // namespace tollmark::http
