/*
 * Keeps a map from each distrusted origin to the time its distrust ends, guarded by one mutex. An
 * atomic count of the map's entries lets trusted() skip the lock while the map is empty. An entry
 * whose time has passed is removed only when its origin is next asked about.
 */
#include "platform/http/client/origin_trust.h"

#include "platform/log/log.h"

namespace tollmark::http::detail {

namespace {
constexpr std::string_view kLogTarget = "tollmark::platform::http_client";
}  // namespace

bool OriginTrust::trusted_slowly(const std::string& origin) {
  std::lock_guard lock(mutex_);
  auto it = until_.find(origin);
  if (it == until_.end()) return true;
  if (Clock::now() < it->second) return false;
  until_.erase(it);
  distrusted_.fetch_sub(1, std::memory_order_release);
  return true;
}

void OriginTrust::caught(const std::string& origin) {
  std::vector<std::function<void(const std::string&)>> closers;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto [it, added] = until_.try_emplace(origin, now);
    // A new entry, or one whose period had already run out, begins a period. A catch within a
    // running period only pushes its end further on.
    const bool begins = added || it->second <= now;
    it->second = now + period_;
    if (added) distrusted_.fetch_add(1, std::memory_order_release);
    if (!begins) return;
    // Copied under the lock and called after it is released, so a closer runs with the mutex free.
    closers = closers_;
  }
  log::warn(kLogTarget,
            "{} sent bytes that no request asked for: its connections are not kept for {} s",
            origin, std::chrono::duration_cast<std::chrono::seconds>(period_).count());
  for (const auto& close_idle : closers) close_idle(origin);
}

void OriginTrust::on_distrust(std::function<void(const std::string& origin)> close_idle) {
  std::lock_guard lock(mutex_);
  closers_.push_back(std::move(close_idle));
}

}  // namespace tollmark::http::detail
