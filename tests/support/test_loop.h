#pragma once
// An io_context run by several threads, as the server runs it, and a way for
// a test to run one coroutine on it and wait for its result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace tollmark::test {

class TestLoop {
 public:
  explicit TestLoop(int threads = 4) : work_(boost::asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~TestLoop() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // A future needs a value it can make empty; the task's own may not be one.
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    return *boost::asio::co_spawn(io, wrapped(std::move(task)), boost::asio::use_future).get();
  }

  boost::asio::io_context io;

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tollmark::test
