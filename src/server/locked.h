#pragma once
// A value behind its own reader-writer lock. Readers and writers hold the lock
// only for the call they pass in, so no lock is held across a network wait or
// together with another one.
//
// std::shared_mutex has no poisoned state: a holder that stops while holding
// it cannot leave the lock broken for later takers, so taking it never fails.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tollmark {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace tollmark
