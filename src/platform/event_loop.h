#pragma once
// The event loop: a fixed set of worker threads, one per logical processor
// unless told otherwise, each running an io_context of its own. One context
// shared by all workers makes every completion a cross-thread hand-off (a
// lock and a wake-up per socket operation); with a context per worker a
// connection's work stays on one thread, and the listener spreads connections
// over the contexts (contexts()). The thread that builds the loop (normally
// the main thread) does the start-up work, spawns the serving tasks and then
// waits in wait(); every task runs on the workers. context() is the first
// worker's context: the home of the listener and any task that is not tied
// to a connection. The HTTP client has a multi handle on every context on
// which it carries a transfer through curl.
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

  boost::asio::io_context& context() { return *contexts_.front(); }
  // Every worker's context, in start order; each is run by exactly one thread.
  const std::vector<boost::asio::io_context*>& contexts() const { return context_list_; }
  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }

  // Blocks the calling thread until stop() is called (serving never calls it).
  void wait();
  void stop();

  // Runs one task on the loop and blocks the calling thread until it is done;
  // an exception of the task is rethrown here.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(context(), std::move(task), boost::asio::use_future).get();
  }

 private:
  explicit EventLoop(unsigned threads);
  void start_threads(unsigned threads);

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::io_context*> context_list_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tollmark
