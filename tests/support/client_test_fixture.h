#pragma once
// What the HTTP client's tests share: a loop, a stand-in service, a client
// built for each test and the proxy variables cleared around it.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "loopback_port.h"
#include "platform/http/client/http_client.h"
#include "stand_in_service.h"
#include "test_loop.h"

namespace tollmark::http {

using test::ResponseEnd;
using test::ScriptedChunk;
using test::ScriptedResponse;
using test::StandInService;
using test::TestLoop;

inline const char* const kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                              "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                              "no_proxy",    "NO_PROXY",   "REQUEST_METHOD"};

// Runs a test with the proxy variables cleared, so that the machine's own do
// not send loopback requests elsewhere, and restores them afterwards.
class ProxyVariablesCleared {
 public:
  ProxyVariablesCleared() {
    for (const char* name : kProxyVariables) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
  }
  ~ProxyVariablesCleared() {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

using test::bound_loopback_socket;

// A loopback port with nothing listening on it.
inline unsigned short closed_port() {
  return test::unused_loopback_port();
}

// A listener that never accepts, with its queue full: further connection
// attempts get no answer at all.
class SilentListener {
 public:
  SilentListener() {
    std::tie(fd_, port_) = bound_loopback_socket();
    ::listen(fd_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(c);
    }
  }
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::vector<int> fillers_;
};

inline ScriptedResponse text_response(unsigned status, std::string body, Headers headers = {}) {
  ScriptedResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

class HttpClientTest : public ::testing::Test {
 public:
  // The tests run twice: once as the client chooses (plain http:// on its own
  // connections), once with every request through curl.
  static bool curl_only() { return std::getenv("TOLLMARK_TEST_CURL_ONLY") != nullptr; }

 protected:
  HttpClient make_client(ClientSettings settings = {}) {
    settings.curl_only = curl_only();
    auto created = HttpClient::create(loop.io, settings);
    EXPECT_TRUE(created.ok());
    return std::move(created).value();
  }

  Result<ClientResponse, HttpClientError> send(const HttpClient& client, ClientRequest request) {
    return loop.run(client.send(std::move(request)));
  }

  Result<std::optional<std::string>, HttpClientError> next_chunk(ClientResponse& response) {
    return loop.run(response.next_chunk());
  }

  Result<std::string, HttpClientError> read_all(ClientResponse& response) {
    return loop.run(response.read_all());
  }

  // Reads a body to its end or its failure.
  struct Drained {
    std::string received;
    std::optional<HttpClientError> failure;
  };
  Drained drain(ClientResponse& response) {
    Drained out;
    for (;;) {
      auto chunk = next_chunk(response);
      if (!chunk) {
        out.failure = chunk.error();
        return out;
      }
      if (!*chunk) return out;
      out.received += **chunk;
    }
  }

  ClientRequest post(std::string url, std::string body = "{}", Headers headers = {}) {
    return ClientRequest{"POST", std::move(url), std::move(headers), std::move(body)};
  }

  ProxyVariablesCleared cleared;
  // One thread, as a worker's context runs in the proxy: a response on a
  // plain connection, and its time-out, stay on the thread that sent it.
  TestLoop loop{1};
  StandInService service;
};

}  // namespace tollmark::http
