// https:// through the curl transport, against a TLS server on loopback: the
// client trusts the test's own authority through a setting that only tests
// set, and verifies every certificate as it does an upstream's.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "client_test_fixture.h"
#include "tls_server.h"

namespace tollmark::http {
namespace {

using test::TestAuthority;
using test::TlsConnection;
using test::TlsIdentity;
using test::TlsServer;

// The requests that a server's connections carried, in order.
class Seen {
 public:
  void add(std::string request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Answers every request of a connection with `answer` until the client
// closes it.
TlsServer::Serve answer_each(std::string answer, Seen& seen) {
  return [answer, &seen](int, TlsConnection& tls) {
    for (std::string request = tls.read_request(); !request.empty(); request = tls.read_request()) {
      seen.add(request);
      tls.write(answer);
    }
  };
}

std::string chunk(const std::string& data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

class HttpClientTlsTest : public HttpClientTest {
 protected:
  HttpClient make_tls_client() {
    ClientSettings settings;
    settings.test_authorities_pem = authority.pem();
    return make_client(settings);
  }

  TestAuthority authority{"tollmark test authority"};
  Seen seen;
};

TEST_F(HttpClientTlsTest, AnAnswerOfATrustedServerIsReadWhole) {
  const std::string body = "{\"choices\":[]}";
  TlsServer server(authority.issue("127.0.0.1"),
                   answer_each("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                               "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body,
                               seen));
  auto client = make_tls_client();
  auto sent = send(client, post(server.url("/v1/chat/completions"), "{\"model\":\"m\"}"));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  EXPECT_EQ(sent->status(), 200u);
  ASSERT_NE(sent->header("content-type"), nullptr);
  EXPECT_EQ(*sent->header("content-type"), "application/json");
  auto read = read_all(*sent);
  ASSERT_TRUE(read.ok()) << read.error().debug();
  EXPECT_EQ(*read, body);
  // What the server read through TLS is the request as sent.
  auto requests = seen.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST /v1/chat/completions HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"model\":\"m\"}")) << requests[0];
}

// The client refuses the server's certificate: nothing of the request reaches
// the server, and the error names the reason as curl gives it.
TEST_F(HttpClientTlsTest, AnUntrustedAuthorityAndAWrongNameAreRefused) {
  TestAuthority stranger("an authority that the client does not trust");
  struct Case {
    const char* what;
    TlsIdentity identity;
    std::string cause;
  };
  const Case cases[] = {
      {"a certificate of an untrusted authority", stranger.issue("127.0.0.1"),
       "SSL certificate problem: unable to get local issuer certificate"},
      {"a certificate for another name", authority.issue("elsewhere.test"),
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServer server(c.identity,
                     answer_each("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", seen));
    auto client = make_tls_client();
    auto sent = send(client, post(server.url()));
    ASSERT_FALSE(sent.ok()) << sent->status();
    EXPECT_EQ(sent.error().kind(), HttpClientError::Kind::Connect) << sent.error().debug();
    EXPECT_FALSE(sent.error().is_timeout());
    EXPECT_EQ(sent.error().text(), "error sending request to " + server.url());
    ASSERT_FALSE(sent.error().causes().empty());
    EXPECT_EQ(sent.error().causes().front(), c.cause);
    EXPECT_TRUE(seen.requests().empty());
  }
}

// Each event is handed over as it comes: the server sends the second only once
// the client has the first, so a client that waited for the answer's end would
// get neither.
TEST_F(HttpClientTlsTest, AStreamedAnswerIsHandedOverAsItIsSent) {
  std::promise<void> first_taken;
  std::future<void> taken = first_taken.get_future();
  TlsServer server(authority.issue("127.0.0.1"), [&taken](int, TlsConnection& tls) {
    if (tls.read_request().empty()) return;
    tls.write(
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunk("data: one\n\n"));
    // Bounded, so that a client that never takes the first one fails, cut off.
    if (taken.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
    tls.write(chunk("data: two\n\n") + "0\r\n\r\n");
  });
  auto client = make_tls_client();
  auto sent = send(client, post(server.url("/v1/chat/completions")));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  auto first = next_chunk(*sent);
  first_taken.set_value();
  ASSERT_TRUE(first.ok()) << first.error().debug();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, "data: one\n\n");
  auto rest = drain(*sent);
  EXPECT_FALSE(rest.failure) << rest.failure->debug();
  EXPECT_EQ(rest.received, "data: two\n\n");
}

TEST_F(HttpClientTlsTest, AKeptTlsConnectionCarriesTheNextRequests) {
  TlsServer server(authority.issue("127.0.0.1"),
                   answer_each("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", seen));
  auto client = make_tls_client();
  for (int i = 0; i < 3; ++i) {
    auto sent = send(client, post(server.url()));
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
    auto read = read_all(*sent);
    ASSERT_TRUE(read.ok()) << read.error().debug();
    EXPECT_EQ(*read, "ok");
  }
  EXPECT_EQ(seen.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.handshakes(), 1);
}

}  // namespace
}  // namespace tollmark::http
