/*
 * Gives each thread its number once, from a counter shared by all threads that starts at 1.
 */
#include "platform/thread_number.h"

#include <atomic>

namespace tollmark {

int thread_number() {
  static std::atomic<int> next{1};
  thread_local const int number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace tollmark
