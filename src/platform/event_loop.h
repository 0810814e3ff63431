#pragma once
// The event loop: one io_context run by a fixed set of worker threads, one per
// logical processor unless told otherwise. The thread that builds the loop
// (normally the main thread) does the start-up work, spawns the serving tasks
// onto context() and then waits in wait(); every task runs on the workers.
//
// Worker threads take their thread numbers (platform/thread_number.h) in start
// order: each one asks for its number before anything else, and the next
// thread is started only once the previous one has its number.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "platform/io_error.h"
#include "platform/result.h"

namespace tollmark {

class EventLoop {
 public:
  // Builds the io_context and starts the worker threads; 0 means one per
  // logical processor. A loop that cannot be built (no event descriptor, no
  // thread) is an error value, never an exception, so that start-up can report
  // it and stop.
  static Result<std::unique_ptr<EventLoop>, IoError> create(unsigned threads = 0);

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  // Stops the context and joins the workers; tasks still pending are destroyed.
  ~EventLoop();

  boost::asio::io_context& context() { return context_; }
  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }

  // Blocks the calling thread until stop() is called (serving never calls it).
  void wait();
  void stop();

  // Runs one task on the loop and blocks the calling thread until it is done;
  // an exception of the task is rethrown here.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future).get();
  }

 private:
  explicit EventLoop(unsigned threads);
  void start_threads(unsigned threads);

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tollmark
