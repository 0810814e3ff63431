/*
 * Checks saturating_seconds, which turns a count of seconds into milliseconds and caps it at
 * kLongestWait. It also shows that the capped value can go straight to a steady_timer. The table
 * steps across the cap one second at a time. It then goes past the point where seconds times 1000
 * overflows a signed 64-bit count, and past where the count itself no longer fits one.
 */
#include "platform/duration.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <limits>

namespace tollmark {
namespace {

using std::chrono::milliseconds;

TEST(SaturatingSeconds, LargeCountsStopAtTheLongestWaitTheClockTakes) {
  // Whole seconds in kLongestWait: at or below this the result is exact, and one more saturates.
  const auto longest_secs = static_cast<uint64_t>(kLongestWait.count() / 1000);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t secs;
    milliseconds expected;
  };
  const Case cases[] = {
      {0, milliseconds(0)},
      {1, milliseconds(1000)},
      {120, milliseconds(120000)},
      {longest_secs - 1, milliseconds(static_cast<int64_t>(longest_secs - 1) * 1000)},
      {longest_secs, milliseconds(static_cast<int64_t>(longest_secs) * 1000)},
      {longest_secs + 1, kLongestWait},
      // Where milliseconds themselves would overflow, and where the count no
      // longer fits a signed 64-bit number.
      {static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000 + 1, kLongestWait},
      {static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), kLongestWait},
      {uint64_t{1} << 63, kLongestWait},
      {max - 1, kLongestWait},
      {max, kLongestWait},
  };
  for (const Case& c : cases) {
    milliseconds got = saturating_seconds(c.secs);
    EXPECT_EQ(got, c.expected) << c.secs;
    // The clock's own unit holds it: no overflow on the way to a timer.
    std::chrono::steady_clock::duration in_clock_unit = got;
    // The implicit conversion above compiles only when no precision is lost, and a non-negative
    // count shows the value did not wrap.
    EXPECT_GE(in_clock_unit.count(), 0) << c.secs;
  }
}

TEST(SaturatingSeconds, ATimerGivenTheLongestWaitExpiresInTheFuture) {
  boost::asio::io_context io;
  boost::asio::steady_timer timer(io);
  const auto before = std::chrono::steady_clock::now();
  // The largest input saturates, and the expiry must land over a century ahead rather than
  // wrapping into the past.
  timer.expires_after(saturating_seconds(std::numeric_limits<uint64_t>::max()));
  EXPECT_GT(timer.expiry(), before + std::chrono::hours(24 * 365 * 100));
}

}  // namespace
}  // namespace tollmark
