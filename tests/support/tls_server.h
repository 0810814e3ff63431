#pragma once
// A TLS server on loopback for the client's tests of the https:// road: an
// authority made at test time, the server certificates it issues, and a
// RawServer whose connections speak TLS with one of them. Keys and
// certificates are made afresh for each test and live only in memory, so no
// key is kept in the tree, nothing expires, and an authority that a test does
// not trust is in no store at all. Link `tollmark_test_tls`.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "raw_server.h"

namespace tollmark::test {

// A private key and its certificate, in PEM.
struct TlsIdentity {
  std::string certificate;
  std::string key;
};

// An authority for one test: a fresh key and a self-signed certificate, valid
// from an hour ago for a day.
class TestAuthority {
 public:
  explicit TestAuthority(std::string_view name);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // Its certificate, for a client to trust.
  const std::string& pem() const { return pem_; }
  // A server certificate for `host`, an IP address or a DNS name: its only
  // subject alternative name.
  TlsIdentity issue(std::string_view host) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string pem_;
};

// One accepted connection, its handshake done.
class TlsConnection {
 public:
  // One request (its header, and a body of its content-length); empty at the
  // end of the connection.
  std::string read_request();
  // Whether all of `text` went out.
  bool write(std::string_view text);

 private:
  friend class TlsServer;
  explicit TlsConnection(void* ssl) : ssl_(ssl) {}
  void* ssl_;  // SSL*
  std::string pending_;
};

// Accepts connections one at a time, as RawServer does, and runs `serve` for
// each whose handshake succeeds.
class TlsServer {
 public:
  using Serve = std::function<void(int connection, TlsConnection& tls)>;
  TlsServer(const TlsIdentity& identity, Serve serve);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string url(const std::string& path = "/x") const {
    return "https://127.0.0.1:" + std::to_string(raw_->port()) + path;
  }
  int connections() const { return raw_->connections(); }
  int handshakes() const { return handshakes_.load(); }

 private:
  void serve_one(int connection, int fd);

  struct Context;
  std::unique_ptr<Context> context_;
  Serve serve_;
  std::atomic<int> handshakes_{0};
  std::unique_ptr<RawServer> raw_;  // stops before the rest goes
};

}  // namespace tollmark::test
