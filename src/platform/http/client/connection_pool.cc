#include "platform/http/client/connection_pool.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string_view>

namespace tollmark::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

void acknowledge_now(int fd) {
#ifdef TCP_QUICKACK
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
}

IdleState idle_state(int fd) {
  // Enough for a status line's "HTTP/1.1 408".
  char bytes[12];
  const auto n = ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? IdleState::Quiet : IdleState::Closed;
  if (n == 0) return IdleState::Closed;
  const std::string_view seen(bytes, static_cast<std::size_t>(n));
  const bool timed_out =
      seen.size() == sizeof bytes && seen.substr(0, 7) == "HTTP/1." && seen.substr(8) == " 408";
  return timed_out ? IdleState::Closed : IdleState::Unasked;
}

// A pooled connection to `key` that has not been idle too long and on which
// nothing arrived while it was idle; null if none, or if the origin's
// connections are not kept for now. A byte that came unasked (a stray
// answer, a "408" before the server's close) would be read as the next
// request's answer, and an end of stream or a reset means the server has
// let it go: such connections are closed, and a stray costs its origin its
// kept connections for a while.
std::shared_ptr<PlainConnection> PlainPool::take(const std::string& key) {
  if (!trust->trusted(key)) {
    // One given back as the catch was made elsewhere may still be here.
    close_idle(key);
    return nullptr;
  }
  for (;;) {
    std::shared_ptr<PlainConnection> c = pop(key);
    if (!c) return nullptr;
    const IdleState state = idle_state(c->socket.native_handle());
    if (state == IdleState::Quiet) return c;
    close(*c);
    if (state == IdleState::Unasked) {
      trust->caught(key);
      return nullptr;
    }
  }
}

// Keeps a connection whose exchange ended cleanly, unless its origin's are
// not kept for now.
void PlainPool::give(std::shared_ptr<PlainConnection> c) {
  if (!trust->trusted(c->key)) {
    close(*c);
    return;
  }
  std::lock_guard lock(mutex_);
  if (count_ >= kPooledConnections) {
    close(*c);
    return;
  }
  c->reused = true;
  c->idle_since = Clock::now();
  idle_[c->key].push_back(std::move(c));
  ++count_;
  if (!sweep_pending_) arm_sweep(Clock::now() + settings.idle_connection_timeout);
}

// Closes the idle connections to `key`; on the pool's context.
void PlainPool::close_idle(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return;
  for (const auto& c : it->second) close(*c);
  count_ -= it->second.size();
  idle_.erase(it);
}

// The most recently idle connection to `key` still within the idle time;
// the older ones on the way are closed.
std::shared_ptr<PlainConnection> PlainPool::pop(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  const auto oldest_kept = Clock::now() - settings.idle_connection_timeout;
  while (!list.empty()) {
    std::shared_ptr<PlainConnection> c = std::move(list.back());
    list.pop_back();
    --count_;
    if (c->idle_since >= oldest_kept) return c;
    close(*c);
  }
  return nullptr;
}

// A worker that falls quiet would keep its idle connections open for good:
// once the idle time has passed, those idle that long are closed.
void PlainPool::arm_sweep(Clock::time_point at) {
  sweep_pending_ = true;
  sweep_timer_.expires_at(at);
  sweep_timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto self = weak.lock()) self->sweep();
  });
}

void PlainPool::sweep() {
  std::lock_guard lock(mutex_);
  sweep_pending_ = false;
  const auto oldest_kept = Clock::now() - settings.idle_connection_timeout;
  std::optional<Clock::time_point> next;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](std::shared_ptr<PlainConnection>& c) {
      if (c->idle_since >= oldest_kept) return false;
      close(*c);
      --count_;
      return true;
    });
    for (const auto& c : list) {
      if (!next || c->idle_since < *next) next = c->idle_since;
    }
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
  if (next) arm_sweep(*next + settings.idle_connection_timeout);
}

std::shared_ptr<PlainPool> make_plain_pool(asio::io_context& io, const ClientSettings& settings,
                                           std::shared_ptr<OriginTrust> trust) {
  auto pool = std::make_shared<PlainPool>(io, settings, trust);
  close_idle_when_distrusted(*trust, pool, io.get_executor());
  return pool;
}

}  // namespace tollmark::http::detail
