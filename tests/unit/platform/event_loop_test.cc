/*
 * Checks EventLoop: its worker count, given or defaulted, and the thread numbers its workers take.
 * It also checks running a coroutine through block_on and wait returning after stop. thread_number
 * is read on fresh threads before and after create, to show the workers took the three numbers in
 * between.
 */
#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "platform/thread_number.h"

namespace tollmark {
namespace {

int number_of_a_new_thread() {
  int n = 0;
  // n is written by reference and read only after join, so no further synchronization is needed.
  std::thread([&] { n = thread_number(); }).join();
  return n;
}

TEST(EventLoop, WorkersTakeTheNextThreadNumbersInStartOrder) {
  int before = number_of_a_new_thread();
  auto loop = EventLoop::create(3);
  ASSERT_TRUE(loop.ok());
  EXPECT_EQ((*loop)->thread_count(), 3u);

  // Three tasks that wait for each other, one on each worker's context.
  std::latch all_running(3);
  std::mutex mutex;
  std::set<int> numbers;
  ASSERT_EQ((*loop)->contexts().size(), 3u);
  for (boost::asio::io_context* context : (*loop)->contexts()) {
    boost::asio::post(*context, [&] {
      {
        std::lock_guard lock(mutex);
        numbers.insert(thread_number());
      }
      // Each task holds its worker until all three have arrived, so the three must run on three
      // distinct threads at once.
      all_running.arrive_and_wait();
    });
  }
  // The test thread waits on the same latch without arriving, so numbers is complete before it is
  // checked.
  all_running.wait();
  EXPECT_EQ(numbers, (std::set<int>{before + 1, before + 2, before + 3}));
  EXPECT_EQ(number_of_a_new_thread(), before + 4);
}

TEST(EventLoop, DefaultsToOneWorkerPerLogicalProcessor) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop.ok());
  // hardware_concurrency may report 0, hence the floor of one.
  EXPECT_EQ((*loop)->thread_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(EventLoop, BlockOnRunsTheTaskOnAWorkerAndReturnsItsValue) {
  auto loop = EventLoop::create(1);
  ASSERT_TRUE(loop.ok());
  auto caller = std::this_thread::get_id();
  // The coroutine is called here to make the awaitable that block_on runs, and it returns the id
  // of the thread it ran on.
  auto ran_on = (*loop)->block_on(
      []() -> boost::asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_NE(ran_on, caller);
}

TEST(EventLoop, WaitReturnsOnceStopped) {
  auto loop = EventLoop::create(2);
  ASSERT_TRUE(loop.ok());
  std::atomic<bool> ran{false};
  // The raw pointer stays valid because loop outlives the wait below.
  boost::asio::post((*loop)->context(), [&ran, l = loop->get()] {
    ran = true;
    l->stop();
  });
  (*loop)->wait();  // would hang if stop() did not end the workers
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tollmark
