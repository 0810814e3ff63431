#pragma once
// Turning configured counts of seconds into the milliseconds that the HTTP
// client and the event loop's timers take. A configured value may be any u64;
// multiplied out unchecked it would overflow, so it saturates instead.

#include <chrono>
#include <cstdint>

namespace tollmark {

// The longest wait a steady-clock timer can be given: a longer one would
// overflow when turned into the clock's own unit. About 292 years.
inline constexpr std::chrono::milliseconds kLongestWait =
    std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::duration::max());

// `secs` seconds, or kLongestWait when that is shorter.
constexpr std::chrono::milliseconds saturating_seconds(uint64_t secs) {
  constexpr auto kLongestSecs = static_cast<uint64_t>(kLongestWait.count() / 1000);
  if (secs > kLongestSecs) return kLongestWait;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(secs) * 1000);
}

}  // namespace tollmark
