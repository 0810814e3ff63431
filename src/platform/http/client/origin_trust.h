#pragma once
// Internal to the HTTP client: the origins whose connections are not kept for
// now. An upstream that sends bytes nobody asked for (a second answer a little
// after the first) puts them in front of the next request's own answer on a
// kept connection, and from then on every answer on it is one behind. A look
// at a pooled connection before a request goes out finds only what has
// arrived by then, so no check can close that race; once an origin is caught
// at it, each of its requests gets a connection of its own for a while,
// closed after its answer, and the race costs connections instead of answers.
// A correct upstream is never caught: an end of stream, a reset or a 408
// before the server's close on an idle connection is no stray.
//
// One per client, shared by every worker's pool and curl driver; any thread.

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tollmark::http::detail {

class OriginTrust {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OriginTrust(std::chrono::milliseconds period) : period_(period) {}

  // Whether connections to `origin` may be kept and reused now: one atomic
  // load while no origin is distrusted, which is always for a correct one.
  bool trusted(const std::string& origin) {
    if (distrusted_.load(std::memory_order_acquire) == 0) return true;
    return trusted_slowly(origin);
  }

  // A connection to `origin` held bytes that no request asked for: none of
  // its connections is kept until the period has passed since the last catch,
  // and every worker closes its idle ones. The catch that begins a period
  // logs a warning.
  void caught(const std::string& origin);

  // Registered by each worker's pool and driver before any request: called
  // from `caught` on whatever thread, so it hands the work to its own.
  void on_distrust(std::function<void(const std::string& origin)> close_idle);

 private:
  bool trusted_slowly(const std::string& origin);

  const std::chrono::milliseconds period_;
  std::atomic<std::size_t> distrusted_{0};  // entries of until_
  std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> until_;
  std::vector<std::function<void(const std::string&)>> closers_;
};

// Has `holder`'s close_idle(origin) run on `executor` whenever an origin
// stops being trusted, for as long as the holder lives.
template <class Holder, class Executor>
void close_idle_when_distrusted(OriginTrust& trust, const std::shared_ptr<Holder>& holder,
                                Executor executor) {
  trust.on_distrust([weak = std::weak_ptr<Holder>(holder), executor](const std::string& origin) {
    boost::asio::post(executor, [weak, origin] {
      if (auto alive = weak.lock()) alive->close_idle(origin);
    });
  });
}

}  // namespace tollmark::http::detail
