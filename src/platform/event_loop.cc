#include "platform/event_loop.h"

#include <cerrno>
#include <future>
#include <system_error>

#include "platform/thread_number.h"

namespace tollmark {

EventLoop::EventLoop(unsigned threads) {
  contexts_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // Concurrency hint 1: each context is run by one thread only, which lets
    // asio skip the locking it needs for contexts shared between threads.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    context_list_.push_back(contexts_.back().get());
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

Result<std::unique_ptr<EventLoop>, IoError> EventLoop::create(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  try {
    std::unique_ptr<EventLoop> loop(new EventLoop(threads));
    loop->start_threads(threads);
    return loop;
  } catch (const std::system_error& e) {
    // The io_context reports a failed epoll/eventfd/timerfd, std::thread a
    // failed clone; both carry the operating system's error number.
    return err(IoError::from_os(e.code().value()));
  } catch (const std::bad_alloc&) {
    return err(IoError::from_os(ENOMEM));
  }
}

void EventLoop::start_threads(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    std::promise<void> numbered;
    auto done = numbered.get_future();
    threads_.emplace_back([context = contexts_[i].get(), numbered = std::move(numbered)]() mutable {
      thread_number();
      numbered.set_value();
      context->run();
    });
    done.wait();
  }
}

EventLoop::~EventLoop() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void EventLoop::stop() {
  for (auto& guard : work_) guard.reset();
  for (auto& context : contexts_) context->stop();
}

void EventLoop::wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tollmark
