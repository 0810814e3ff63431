#pragma once
// A server for the client's tests that writes each answer byte for byte, for
// answers that the stand-in service would never give: loose, broken, stray
// or missing ones.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"

namespace tollmark::test {

// Reads one request (its header, and a body of its content-length) through
// `receive(buffer, size)`, which gives how many bytes came, 0 or less at the
// end of the connection; empty at that end. `pending` keeps what came past it.
template <class Receive>
std::string read_request_with(Receive receive, std::string& pending) {
  for (;;) {
    auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      auto at = pending.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
      if (pending.size() >= end + 4 + length) {
        std::string request = pending.substr(0, end + 4 + length);
        pending.erase(0, end + 4 + length);
        return request;
      }
    }
    char buffer[4096];
    auto n = receive(buffer, sizeof buffer);
    if (n <= 0) return {};
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads one request from `fd`, as read_request_with does.
inline std::string read_request(int fd, std::string& pending) {
  return read_request_with(
      [fd](char* buffer, std::size_t size) { return ::recv(fd, buffer, size, 0); }, pending);
}

inline void write_text(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Closes with a reset instead of an orderly end.
inline void reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// A server on a loopback port that runs `serve` for each connection it
// accepts. `serve` gets the connection's number (from 0) and its socket.
// - OneAtATime: on the server's own thread, one connection after another;
//   `serve` closes the socket or leaves that to the server.
// - AllAtOnce: each connection on a thread of its own; the server closes the
//   socket once `serve` returns, and shuts down those still open when it goes.
class RawServer {
 public:
  using Serve = std::function<void(int connection, int fd)>;
  enum class Handling { OneAtATime, AllAtOnce };

  explicit RawServer(Serve serve, Handling handling = Handling::OneAtATime)
      : serve_(std::move(serve)), handling_(handling) {
    auto [fd, port] = bound_loopback_socket();
    listener_ = fd;
    port_ = port;
    ::listen(listener_, 128);
    thread_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
  }

  std::string url(const std::string& path = "/x") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  unsigned short port() const { return port_; }
  int connections() const { return accepted_.load(); }
  int requests() const { return requests_.load(); }
  void count_request() { ++requests_; }

 private:
  void run() {
    for (int n = 0;; ++n) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ++accepted_;
      if (handling_ == Handling::OneAtATime) {
        serve_(n, fd);
        continue;
      }
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      connections_.emplace_back([this, n, fd] {
        serve_(n, fd);
        std::lock_guard done(mutex_);
        open_.erase(fd);
        ::close(fd);
      });
    }
  }

  Serve serve_;
  const Handling handling_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::set<int> open_;  // AllAtOnce: the connections being served
  std::vector<std::thread> connections_;
};

// Answers one request with `answer`, then closes.
inline RawServer::Serve answer_once(std::string answer) {
  return [answer](int, int fd) {
    std::string pending;
    if (!read_request(fd, pending).empty()) write_text(fd, answer);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  };
}

// Answers one request with `answer` and keeps the connection open until the
// client closes it, as an upstream does that waits for the next request: a
// client that misreads where the answer ends waits instead of failing.
inline RawServer::Serve answer_and_hold(std::string answer) {
  return [answer](int, int fd) {
    std::string pending;
    if (!read_request(fd, pending).empty()) write_text(fd, answer);
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  };
}

}  // namespace tollmark::test
