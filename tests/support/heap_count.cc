/*
 * Replaces the global operator new and delete so that every block goes through malloc and free
 * and, while counting is on, adds to shared atomic totals: live usable bytes, their peak and the
 * blocks handed out. reset_peak turns counting on and fixes a base at the bytes live then, and the
 * queries report against that base. stop ends counting without clearing the totals.
 */
#include "heap_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace tollmark::heap_count {
namespace {

std::atomic<bool> counting{false};
// Signed: a block taken before counting began may be given back during it.
std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_bytes{0};
std::atomic<int64_t> base_bytes{0};
std::atomic<int64_t> allocations{0};

void* counted_alloc(size_t n) {
  // A request for zero bytes still gets its own non-null block.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (!counting.load(std::memory_order_relaxed)) return p;
  allocations.fetch_add(1, std::memory_order_relaxed);
  // Counting the usable size rather than n lets counted_free subtract exactly the same amount,
  // since free is never given n.
  int64_t now = live_bytes += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = peak_bytes.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads peak, so the loop also ends once another thread has
  // stored a peak at least as high.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  // A block taken before reset_peak and freed during counting can push live_bytes below
  // base_bytes, and a block freed after stop is never subtracted.
  if (counting.load(std::memory_order_relaxed))
    live_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void reset_peak() {
  counting = true;
  base_bytes = live_bytes.load();
  peak_bytes = base_bytes.load();
  allocations = 0;
}

void stop() {
  counting = false;
}

int64_t peak_since_reset() {
  return peak_bytes.load() - base_bytes.load();
}

int64_t in_use_since_reset() {
  return live_bytes.load() - base_bytes.load();
}

int64_t allocations_since_reset() {
  return allocations.load();
}

}  // namespace tollmark::heap_count

void* operator new(size_t n) {
  return tollmark::heap_count::counted_alloc(n);
}
void* operator new[](size_t n) {
  return tollmark::heap_count::counted_alloc(n);
}
void operator delete(void* p) noexcept {
  tollmark::heap_count::counted_free(p);
}
void operator delete[](void* p) noexcept {
  tollmark::heap_count::counted_free(p);
}
void operator delete(void* p, size_t) noexcept {
  tollmark::heap_count::counted_free(p);
}
void operator delete[](void* p, size_t) noexcept {
  tollmark::heap_count::counted_free(p);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return tollmark::heap_count::counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return tollmark::heap_count::counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  tollmark::heap_count::counted_free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  tollmark::heap_count::counted_free(p);
}
